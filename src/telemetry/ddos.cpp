/*
 * Gives fixed answers and keeps no state; only the admin address check looks at its argument.
 */
#include "telemetry/ddos.h"

#include <cstdlib>
#include <cstring>

void ddos_configure(const Config&) {}
void ddos_load_blacklist() {}
int ddos_is_blacklisted(const char*) {
  return 0;
}
int ddos_track(const char*, std::string_view, int) {
  return 0;
}
void ddos_ban(const char*, const char*, int) {}
void ddos_whitelist_add(const char*) {}
int ddos_unban(const char*) {
  return -1;
}
// Heap copy from strdup, to be released with free().
char* ddos_stats_json() {
  return strdup("{}");
}
// Exact text match: "::1" is refused.
int admin_ip_allowed(const char* address) {
  return strcmp(address, "127.0.0.1") == 0;
}
void ddos_reset() {}
void ddos_set_clock(int64_t (*)()) {}
