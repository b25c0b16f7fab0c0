// DDoS protection: a blacklist of banned addresses with expiry, a whitelist the blacklist never
// blocks, and a tracking table of recently seen addresses whose counters give a threat score on
// every request. These are the process's operations; each calls the process's DdosGuard
// (ddos/ddos_guard.h).
//
//   ddos_configure(cfg()); ddos_load_blacklist();          // start-up, before any worker exists
//   if (ddos_is_blacklisted(ip)) -> 403;                    // pipeline, per request
//   else if (ddos_track(ip, target, 0)) -> 429;             // may ban the address
#pragma once
#include <string>
#include <string_view>

struct Config;

// Copies the seven DDoS settings from `c` (once, at start-up; a reload does not change them).
void ddos_configure(const Config& c);
// Adds every line of "/etc/corvane/blacklist.txt" as a one-year ban; a missing file adds nothing.
void ddos_load_blacklist();
// 1 when the address is banned (and not whitelisted); an expired entry is removed on the way.
int ddos_is_blacklisted(const char* address);
// Records one request and scores the address; 1 when the request is to be refused.
int ddos_track(const char* address, std::string_view path, int is_error);
// Adds a ban, or extends an existing one (new expiry and reason, ban count + 1).
void ddos_ban(const char* address, const char* reason, int seconds);
void ddos_whitelist_add(const char* address);
// 0 when an entry left the blacklist, -1 when the address was not in it.
int ddos_unban(const char* address);
// The summary document; empty when memory runs out.
std::string ddos_stats_json();
