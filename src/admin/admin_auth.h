// The admin server's access checks, apart from the socket code so they can be tested on plain text.
//
//   if (!admin_ip_allowed(peer)) -> 403 "Forbidden";
//   if (!admin_authorized(request_text, cfg().admin_secret)) -> 401 "Unauthorized";
#pragma once
#include <string_view>

// 1 when the address may use the admin server: "127.0.0.1" always may; otherwise it must equal an
// item of cfg().admin_allowed_ips split at "," (spaces before an item skipped, none after).
int admin_ip_allowed(const char* address);

// True when `configured` (spaces, tabs, CR and LF removed) is empty, or when the request's
// X-Admin-Secret header, or failing that its "Authorization: Bearer" token, equals it. A present
// X-Admin-Secret decides on its own: a wrong one is refused even when a correct bearer token follows.
// Only the head of the request (the header lines up to its blank line) is searched, never the
// request line or the body; header names ignore case.
bool admin_authorized(std::string_view request, const char* configured);
