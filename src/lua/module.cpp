/*
 * Builds the Lua module table: one sub-table per engine, filled from function lists defined here
 * and in the sibling files. The functions check and convert their arguments first, because a bad
 * one raises by longjmp, then call the engine and push a plain value, a table or a report through
 * push_json_from. Where a C++ owner must live across a push, the push runs protected in an inner
 * block and finish raises after the owner is gone. The one piece of mutable state here is the
 * admin check, which has to be installed before is_allowed can answer true.
 */
#include "lua/module.h"

#include <json-c/json.h>

#include <lua.hpp>

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "analytics/analytics.h"
#include "autocomplete/autocomplete.h"
#include "cache/cache_key.h"
#include "cache/shm_cache.h"
#include "common/c_ptr.h"
#include "core/config.h"
#include "core/reload.h"
#include "core/runtime.h"
#include "ddos/ddos.h"
#include "profiler/profiler.h"
#include "lua/module_support.h"
#include "lua/module_tables.h"
#include "rules/rules.h"

namespace {

using namespace lua_support;

// Atomic because it may be installed on one thread while scripts run on others; null until then.
std::atomic<int (*)(const char*)> g_admin_check{nullptr};

// ---- analytics ----

int analytics_stats_fn(lua_State* L) {
  int level = opt_level(L, 1);
  return push_json_from(L, [level] { return analytics_stats(level); });
}

int analytics_top_routes_fn(lua_State* L) {
  int limit = opt_limit(L, 1, 10);
  // Position 2 is checked but not passed on, which keeps the level as the third argument.
  check_unused_integer(L, 2);
  int level = opt_level(L, 3);
  return push_json_from(L, [limit, level] { return analytics_top_routes(limit, level); });
}

int analytics_slow_routes_fn(lua_State* L) {
  int limit = opt_limit(L, 1, 10);
  check_unused_integer(L, 2);
  int level = opt_level(L, 3);
  return push_json_from(L, [limit, level] { return analytics_slow_routes(limit, level); });
}

int analytics_error_routes_fn(lua_State* L) {
  check_unused_integer(L, 1);
  int level = opt_level(L, 2);
  return push_json_from(L, [level] { return analytics_error_routes(level); });
}

// The route is the second argument; the first (a string or nil) is not used.
int analytics_hourly_fn(lua_State* L) {
  (void)luaL_optstring(L, 1, nullptr);
  std::string_view route = check_view(L, 2);
  return push_json_from(L, [route] { return analytics_hourly(route); });
}

int analytics_cleanup_fn(lua_State* L) {
  int days = to_int(L, 1, luaL_checkinteger(L, 1), INT_MIN, INT_MAX);
  int removed;
  // A C++ exception must not travel through Lua's C frames, so running out of memory becomes a
  // result of -1 for the script.
  try {
    removed = analytics_cleanup(days);
  } catch (const std::bad_alloc&) {
    removed = -1;
  }
  lua_pushinteger(L, removed);
  return 1;
}

int analytics_clear_all_fn(lua_State*) {
  analytics_clear_all();
  return 0;
}

int analytics_record_fn(lua_State* L) {
  std::string_view path = check_view(L, 1);
  const char* route_key = opt_cstring(L, 2, nullptr);
  int status = to_int(L, 3, luaL_optinteger(L, 3, 200), 0, INT_MAX);
  lua_Integer us = luaL_optinteger(L, 4, 0);
  // Refused before the cast below, which would turn -1 into the largest 64-bit duration.
  // luaL_argerror does not return.
  if (us < 0) luaL_argerror(L, 4, "out of range");
  bool cache_hit = lua_toboolean(L, 5) != 0;
  std::string_view user_agent;
  // When the argument is absent the view stays empty; check_view is not asked to accept a nil.
  if (!lua_isnoneornil(L, 6)) user_agent = check_view(L, 6);
  try {
    analytics_record(path, route_key, status, static_cast<uint64_t>(us), cache_hit, user_agent);
  } catch (const std::bad_alloc&) {
    // A sample lost to memory exhaustion; nothing to report to the script.
  }
  return 0;
}

constexpr luaL_Reg kAnalytics[] = {
    {"stats", analytics_stats_fn},
    {"top_routes", analytics_top_routes_fn},
    {"slow_routes", analytics_slow_routes_fn},
    {"error_routes", analytics_error_routes_fn},
    {"hourly", analytics_hourly_fn},
    {"cleanup", analytics_cleanup_fn},
    {"clear_all", analytics_clear_all_fn},
    {"record", analytics_record_fn},
    {nullptr, nullptr},
};

// ---- profiler ----

void record_sample(std::string_view route, uint64_t us, bool cache_hit) {
  // Shared by profiler_record_fn and profiler_time_fn, so neither lets an allocation failure
  // escape into Lua.
  try {
    profiler_record(route, us, cache_hit);
  } catch (const std::bad_alloc&) {
    // The route table could not grow: the sample is dropped, as for a full table.
  }
}

int profiler_report_fn(lua_State* L) {
  return push_json_from(L, [] { return profiler_report(); });
}

int profiler_recommendations_fn(lua_State* L) {
  return push_json_from(L, [] { return profiler_recommendations(); });
}

int profiler_record_fn(lua_State* L) {
  std::string_view route = check_view(L, 1);
  lua_Integer us = luaL_checkinteger(L, 2);
  if (us < 0) luaL_argerror(L, 2, "out of range");
  record_sample(route, static_cast<uint64_t>(us), lua_toboolean(L, 3) != 0);
  return 0;
}

int64_t mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Two seconds and 500000 ns give 2000500 us. The monotonic clock keeps wall-clock adjustments
  // out of measured durations.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Calls the function in protected mode so the sample is recorded whatever happens, then raises its
// error again (the run-time's deadline error included, so a timed block cannot swallow it).
int profiler_time_fn(lua_State* L) {
  std::string_view route = check_view(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  // Drops extra arguments, so the stack holds just the route and the function. After the call,
  // index 3 is the single result or the error value.
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  const int64_t start = mono_us();
  // No arguments are passed and one result is kept: a function returning several values yields the
  // first, one returning none yields nil.
  const int rc = lua_pcall(L, 0, 1, 0);
  const int64_t elapsed = mono_us() - start;
  // The route's string is still at index 1, so the view is valid.
  record_sample(route, static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed), false);
  // The error value is still on top of the stack, so the script sees the original error object,
  // not a new message.
  if (rc != LUA_OK) return lua_error(L);
  return 1;
}

int profiler_cleanup_fn(lua_State*) {
  profiler_cleanup();
  return 0;
}

int profiler_state_fn(lua_State* L) {
  ProfilerState st = profiler_state();
  lua_createtable(L, 0, 3);
  lua_pushboolean(L, st.enabled);
  lua_setfield(L, -2, "enabled");
  lua_pushinteger(L, st.sampling_rate);
  lua_setfield(L, -2, "sampling_rate");
  lua_pushinteger(L, st.route_count);
  lua_setfield(L, -2, "route_count");
  return 1;
}

constexpr luaL_Reg kProfiler[] = {
    {"report", profiler_report_fn},
    {"recommendations", profiler_recommendations_fn},
    {"record", profiler_record_fn},
    {"time", profiler_time_fn},
    {"cleanup", profiler_cleanup_fn},
    {"state", profiler_state_fn},
    {nullptr, nullptr},
};

// ---- ac ----

int ac_add_fn(lua_State* L) {
  std::string_view word = check_view(L, 1);
  lua_Integer f = luaL_optinteger(L, 2, 1);
  // A count of occurrences: negative is refused as the admin route refuses it; large ones saturate.
  if (f < 0) luaL_argerror(L, 2, "out of range");
  // The comparison precedes the cast, so 5000000000 is added as 4294967295 instead of wrapping to
  // 705032704.
  lua_pushboolean(L, ac_add(word, f > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f)) == 0);
  return 1;
}

int ac_delete_fn(lua_State* L) {
  lua_pushboolean(L, ac_delete(check_view(L, 1)) == 0);
  return 1;
}

// The words are copied out of the trie (AcWords has no destructor) before any push can raise.
int push_suggestions(lua_State* L, std::string_view prefix, int limit) {
  AcWords words;
  // A limit of zero or less skips the engine and gives an empty table; `words` is then left
  // unread.
  int n = limit > 0 ? ac_suggest(prefix, limit, &words) : 0;
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; ++i) {
    std::string_view w = words.word(i);
    lua_pushlstring(L, w.data(), w.size());
    // Lua sequences start at 1, so word 0 goes to position 1.
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

int ac_suggest_fn(lua_State* L) {
  return push_suggestions(L, check_view(L, 1), 20);
}

int ac_suggest_limit_fn(lua_State* L) {
  std::string_view prefix = check_view(L, 1);
  return push_suggestions(L, prefix, opt_limit(L, 2, 10));
}

int ac_stats_fn(lua_State* L) {
  char text[256];
  int n = ac_stats(text, sizeof text);
  // On a negative result the buffer may not hold valid text, so null is passed on in its place.
  lua_push_json(L, n < 0 ? nullptr : text);
  return 1;
}

int ac_clear_fn(lua_State*) {
  ac_clear();
  return 0;
}

constexpr luaL_Reg kAc[] = {
    {"add", ac_add_fn},         {"delete", ac_delete_fn},
    {"suggest", ac_suggest_fn}, {"suggest_limit", ac_suggest_limit_fn},
    {"stats", ac_stats_fn},     {"clear", ac_clear_fn},
    {nullptr, nullptr},
};

// ---- cache ----

int cache_get_fn(lua_State* L) {
  const char* key = check_cstring(L, 1);
  // `rc` is declared outside the block because it must outlive the copied body: the body is freed
  // at the closing brace, and finish may then raise without leaking it.
  int rc;
  {
    size_t len = 0;
    CacheMeta meta;
    MallocPtr<char> body(cache_get_copy(key, &len, &meta));
    if (!body) {
      // Returning from inside the block is fine here: there is no body to free, and pushing nil
      // does not raise.
      lua_pushnil(L);
      return 1;
    }
    // The length travels with the pointer, so a cached body containing zero bytes reaches the
    // script whole.
    Bytes b{body.get(), len};
    rc = protected_push(L, push_bytes_protected, &b);
  }
  return finish(L, rc);
}

int cache_set_fn(lua_State* L) {
  const char* key = check_cstring(L, 1);
  size_t len = 0;
  // Read with its length, so the value may be binary; key and type, by contrast, are taken as C
  // strings.
  const char* value = luaL_checklstring(L, 2, &len);
  int ttl = to_int(L, 3, luaL_optinteger(L, 3, 3600), 0, INT32_MAX);
  const char* type = opt_cstring(L, 4, "text/plain");
  CacheMeta meta{};
  // A type longer than the field is cut to fit and still ends in a zero byte.
  std::snprintf(meta.content_type, sizeof meta.content_type, "%s", type);
  lua_pushboolean(L, cache_store(key, value, len, ttl, &meta) == 0);
  return 1;
}

int cache_del_fn(lua_State* L) {
  lua_pushboolean(L, cache_delete(check_cstring(L, 1)) == 0);
  return 1;
}

int cache_count_fn(lua_State* L) {
  lua_pushinteger(L, cache_count());
  return 1;
}

int cache_report_fn(lua_State* L) {
  return push_json_from(L, [] { return cache_report(); });
}

int cache_status_fn(lua_State* L) {
  return push_json_from(L, [] { return cache_status_report(); });
}

int cache_expiration_fn(lua_State* L) {
  return push_json_from(L, [] { return cache_expiration_report(); });
}

int cache_cleanup_fn(lua_State* L) {
  lua_pushinteger(L, cache_cleanup());
  return 1;
}

int cache_clear_all_fn(lua_State*) {
  cache_clear_all();
  cache_clear_all();
  return 0;
}

constexpr luaL_Reg kCache[] = {
    {"get", cache_get_fn},
    {"set", cache_set_fn},
    {"del", cache_del_fn},
    {"count", cache_count_fn},
    {"report", cache_report_fn},
    {"status", cache_status_fn},
    {"expiration", cache_expiration_fn},
    {"cleanup", cache_cleanup_fn},
    {"clear_all", cache_clear_all_fn},
    {nullptr, nullptr},
};

// ---- security ----

int security_stats_fn(lua_State* L) {
  return push_json_from(L, [] { return ddos_stats_json(); });
}

int security_blacklist_fn(lua_State* L) {
  const char* address = check_cstring(L, 1);
  const char* reason = opt_cstring(L, 2, "manual");
  // The ban defaults to 3600 seconds and must lie between 0 and INT32_MAX.
  int seconds = to_int(L, 3, luaL_optinteger(L, 3, 3600), 0, INT32_MAX);
  ddos_ban(address, reason, seconds);
  return 0;
}

int security_whitelist_fn(lua_State* L) {
  ddos_whitelist_add(check_cstring(L, 1));
  return 0;
}

int security_is_allowed_fn(lua_State* L) {
  const char* address = check_cstring(L, 1);
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // is installed meanwhile. Without a check the answer is false, so access is denied by default.
  int (*check)(const char*) = g_admin_check.load(std::memory_order_acquire);
  lua_pushboolean(L, check != nullptr && check(address) != 0);
  return 1;
}

int security_is_blacklisted_fn(lua_State* L) {
  lua_pushboolean(L, ddos_is_blacklisted(check_cstring(L, 1)) != 0);
  return 1;
}

constexpr luaL_Reg kSecurity[] = {
    {"stats", security_stats_fn},
    {"blacklist", security_blacklist_fn},
    {"whitelist", security_whitelist_fn},
    {"is_allowed", security_is_allowed_fn},
    {"is_blacklisted", security_is_blacklisted_fn},
    {nullptr, nullptr},
};

// ---- logic ----

int logic_get_rules_fn(lua_State* L) {
  return push_json_from(L, [] { return rules_json(); });
}

int logic_reload_fn(lua_State* L) {
  // An absent path means "rules.logic"; a failed reload is reported as false, not raised.
  const char* path = opt_cstring(L, 1, "rules.logic");
  lua_pushboolean(L, rules_reload(path) == 0);
  return 1;
}

constexpr luaL_Reg kLogic[] = {
    {"get_rules", logic_get_rules_fn},
    {"reload", logic_reload_fn},
    {nullptr, nullptr},
};

// ---- stats, routes, config, system ----

int stats_all_fn(lua_State* L) {
  RequestStats st = stats_snapshot();
  lua_createtable(L, 0, 5);
  lua_pushinteger(L, static_cast<lua_Integer>(st.total_requests));
  lua_setfield(L, -2, "total_requests");
  lua_pushinteger(L, static_cast<lua_Integer>(st.cache_hits));
  lua_setfield(L, -2, "cache_hits");
  lua_pushinteger(L, static_cast<lua_Integer>(st.cache_misses));
  lua_setfield(L, -2, "cache_misses");
  // A percentage of all requests, not of hits plus misses: 30 hits in 120 requests give 25.0. With
  // no requests yet it is 0, which avoids dividing by zero.
  double rate = st.total_requests
                    ? 100.0 * static_cast<double>(st.cache_hits) / static_cast<double>(st.total_requests)
                    : 0.0;
  lua_pushnumber(L, rate);
  lua_setfield(L, -2, "hit_rate");
  // Read separately from the counters above, so it can belong to a slightly later moment than the
  // snapshot.
  lua_pushinteger(L, cache_count());
  lua_setfield(L, -2, "cache_entries");
  return 1;
}

int stats_urls_fn(lua_State* L) {
  return push_json_from(L, [] { return cache_url_stats(); });
}

constexpr luaL_Reg kStats[] = {
    {"all", stats_all_fn},
    {"urls", stats_urls_fn},
    {nullptr, nullptr},
};

int routes_list_fn(lua_State* L) {
  return push_json_from(L, [] { return routes_list(); });
}

constexpr luaL_Reg kRoutes[] = {
    {"list", routes_list_fn},
    {nullptr, nullptr},
};

int config_get_fn(lua_State* L) {
  const Config& c = cfg();
  // Holds numbers and switches alike; which of the two arrays a field is in decides whether Lua
  // sees an integer or a boolean.
  struct IntField {
    const char* name;
    int value;
  };
  const IntField ints[] = {{"port", c.port},
                           {"https_port", c.https_port},
                           {"backend_port", c.backend_port},
                           {"shm_size_mb", c.shm_size_mb},
                           {"max_entries", c.max_entries}};
  const IntField flags[] = {{"ft_enabled", c.ft_enabled},
                            {"ddos_enabled", c.ddos_enabled},
                            {"ac_enabled", c.ac_enabled},
                            {"tls_enabled", c.tls_enabled},
                            {"compression_enabled", c.enable_compression},
                            {"cpu_affinity_enabled", c.cpu_affinity_enabled}};
  // Room for 5 numbers, 6 switches and the host name. It is a size hint, so a further field would
  // still fit, at the cost of the table growing.
  lua_createtable(L, 0, 12);
  for (const IntField& f : ints) {
    lua_pushinteger(L, f.value);
    lua_setfield(L, -2, f.name);
  }
  // lua_pushstring copies the text, so the script's table does not depend on the configuration
  // record afterwards.
  lua_pushstring(L, c.backend_host);
  lua_setfield(L, -2, "backend_host");
  for (const IntField& f : flags) {
    lua_pushboolean(L, f.value != 0);
    lua_setfield(L, -2, f.name);
  }
  return 1;
}

constexpr luaL_Reg kConfig[] = {
    {"get", config_get_fn},
    {nullptr, nullptr},
};

// The server's own reload: serialised with the watcher's and the admin route's, and a file that
// cannot be applied whole keeps the running record (false).
int system_reload_fn(lua_State* L) {
  int ok = 0;
  // An allocation failure during the reload is caught here and reported as false, like a file that
  // could not be applied.
  try {
    ok = config_reload() == 0;
  } catch (const std::bad_alloc&) {
    ok = 0;
  }
  lua_pushboolean(L, ok);
  return 1;
}

constexpr luaL_Reg kSystem[] = {
    {"reload", system_reload_fn},
    {nullptr, nullptr},
};

// The module's tables in their documented order. An engine that is not built has no line (its table
// is nil in Lua); when it lands, its functions and one line here add it:
//   {"ft", kFt},  {"graph", kGraph},  {"persistence", kPersistence},  {"quantum", kQuantum},
//   {"json", kJson},  {"pools", kPools}
struct ModuleTable {
  const char* name;
  // Must end in a null pair, as luaL_setfuncs receives no count and reads until it finds one.
  const luaL_Reg* functions;
};
constexpr ModuleTable kTables[] = {
    {"analytics", kAnalytics},
    {"profiler", kProfiler},
    {"cache", kCache},
    {"ft", kFt},
    {"ac", kAc},
    {"security", kSecurity},
    {"graph", kGraph},
    {"persistence", kPersistence},
    {"quantum", kQuantum},
    {"json", kJson},
    {"logic", kLogic},
    {"stats", kStats},
    {"routes", kRoutes},
    {"config", kConfig},
    {"pools", kPools},
    {"system", kSystem},
};

}  // namespace

int luaopen_velkora(lua_State* L) {
  lua_createtable(L, 0, static_cast<int>(sizeof kTables / sizeof kTables[0]));
  for (const ModuleTable& t : kTables) {
    lua_newtable(L);
    // Registers the functions in the fresh table without upvalues. The lists stay constant, so
    // each Lua state that opens the module gets its own tables from the same data.
    luaL_setfuncs(L, t.functions, 0);
    // Takes the sub-table off the stack again, leaving the module table on top for the next round
    // and for the return.
    lua_setfield(L, -2, t.name);
  }
  return 1;
}

void lua_push_json(lua_State* L, const char* text) {
  // Parses and pushes inside the block so that the JSON root is released before finish can raise.
  // Since this call may raise, a caller must not hold C++ objects that need their destructors;
  // ac_stats_fn holds just a char array.
  int rc;
  {
    bool ok = false;
    JsonPtr root(parse_json(text, &ok));
    Parsed parsed{root.get(), ok};
    rc = protected_push(L, push_json_protected, &parsed);
  }
  finish(L, rc);
}

void lua_module_set_admin_check(int (*check)(const char* address)) {
  // The release store pairs with the acquire load in security_is_allowed_fn. Passing null removes
  // the check, after which every address is answered with false.
  g_admin_check.store(check, std::memory_order_release);
}
