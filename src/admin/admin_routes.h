// The admin route table: which endpoint answers a method and a route path.
//
//   Endpoint e = admin_find_route("GET", "/ddos/stats");   // ddos_admin_stats
#pragma once
#include <string_view>

#include "wire/answer.h"

// The endpoint of the first route matching `method` and `route` (the path after the prefix, query
// included), or nullptr when none does. `decode_query`, when given, tells whether that route takes
// its query percent-decoded (the admin server decodes it before the endpoint sees the path).
Endpoint admin_find_route(std::string_view method, std::string_view route, bool* decode_query = nullptr);
