#include "ddos/ddos.h"

#include <type_traits>

#include "ddos/ddos_guard.h"

namespace {

constexpr const char* kBlacklistFile = "/etc/corvane/blacklist.txt";

// The process's guard: a plain global, so the per-request calls reach it without an indirection or
// an initialisation check. Its destructor is trivial: nothing is torn down while workers may still
// run at exit.
DdosGuard g_guard;
static_assert(std::is_trivially_destructible_v<DdosGuard>);

}  // namespace

void ddos_configure(const Config& c) {
  g_guard.configure(c);
}

void ddos_load_blacklist() {
  g_guard.load_blacklist(kBlacklistFile);
}

int ddos_is_blacklisted(const char* address) {
  return g_guard.is_blacklisted(address);
}

int ddos_track(const char* address, std::string_view path, int is_error) {
  return g_guard.track(address, path, is_error);
}

void ddos_ban(const char* address, const char* reason, int seconds) {
  g_guard.ban(address, reason, seconds);
}

void ddos_whitelist_add(const char* address) {
  g_guard.whitelist_add(address);
}

int ddos_unban(const char* address) {
  return g_guard.unban(address);
}

std::string ddos_stats_json() {
  return g_guard.stats_json();
}
