// The admin server's access checks, apart from the socket code so they can be tested on plain text.
//
//   if (!admin_ip_allowed(peer)) -> 403 "Forbidden";
//   if (!admin_authorized(request_text, cfg().admin_secret)) -> 401 "Unauthorized";
//   if (!admin_host_allowed(head, cfg().admin_host)) -> 403 (DNS rebinding);
//   if (!admin_same_origin(method, head)) -> 403 (cross-site request forgery);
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

// A browser page of any site can reach a loopback admin port; these two checks keep such pages out
// even without a secret. `head` is the block of header lines (the blank line ends the search).
//
// True when the Host header names the server by an address literal (IPv4, or IPv6 in brackets),
// "localhost" or `admin_host` (letter case ignored, an optional ":port" after any of them), or
// when there is no Host header at all (not a browser). A page reached through a rebound DNS name
// carries that name and is refused.
bool admin_host_allowed(std::string_view head, const char* admin_host);

// False for a state-changing method (POST, PUT, PATCH, DELETE) sent by a page of another origin:
// an Origin header whose host and port differ from the Host header (or "null"), or, without
// Origin, a Sec-Fetch-Site other than "same-origin" or "none". Requests of non-browser clients
// carry neither header and pass.
bool admin_same_origin(std::string_view method, std::string_view head);
