// The admin server's secret check, apart from the socket code so it can be tested on plain text.
//
//   if (!admin_authorized(request_text, cfg().admin_secret)) send_error(fd, 401, "Unauthorized");
#pragma once
#include <string_view>

// True when `configured` (spaces, tabs, CR and LF removed) is empty, or when the request's
// X-Admin-Secret header, or failing that its "Authorization: Bearer" token, equals it. A present
// X-Admin-Secret decides on its own: a wrong one is refused even when a correct bearer token follows.
// Only the head of the request (up to its blank line) is searched; header names ignore case.
bool admin_authorized(std::string_view request, const char* configured);
