// Routes owned by the admin server itself, plus the dispatch over the whole route table.
#pragma once
#include <string_view>

#include "wire/admin_request.h"

void admin_page(const AdminRequest& req);    // GET "" or "/": web_admin.html of the working directory
void admin_stats(const AdminRequest& req);   // GET /stats
void admin_config(const AdminRequest& req);  // GET /config (never the secret)

// The handler of the first route matching `method` and `route` (the path after the prefix,
// query included), or nullptr when none does.
AdminHandler admin_find_route(std::string_view method, std::string_view route);
