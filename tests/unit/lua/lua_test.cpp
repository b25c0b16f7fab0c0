/*
 * Checks the Lua side of the server: JSON conversion, the velkora module called from scripts, and
 * the runtime that answers requests through a script's handle_request. The module tests build a
 * throwaway state and run small chunks whose results come back as text, so one string comparison
 * covers several Lua values. The runtime tests instead write a main.lua into a directory of their
 * own and send requests through LuaRuntime. The profiler, the analytics store and the cache are
 * reached through free functions rather than through the Lua state, so those tests set them up
 * before running their chunks. The last tests add threads: state teardown, the file watcher, and
 * reloads under load.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "cache/shm_cache.h"
#include "lua/module.h"
#include "lua/runtime.h"
#include "profiler/profiler.h"

namespace fs = std::filesystem;

namespace {

// Lets the smart pointer close the state on each way out of a test, a failed ASSERT included;
// lua_close also runs the finalizers still pending.
struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using StatePtr = std::unique_ptr<lua_State, StateCloser>;

// The final 1 makes luaL_requiref set the global velkora as well. It also leaves the module on the
// stack, so the pop hands callers an empty stack.
StatePtr module_state() {
  StatePtr L(luaL_newstate());
  luaL_openlibs(L.get());
  luaL_requiref(L.get(), "velkora", luaopen_velkora, 1);
  lua_pop(L.get(), 1);
  return L;
}

// Runs a chunk; returns its first result as text (tostring), or "ERR: <message>".
std::string run(lua_State* L, const std::string& chunk) {
  // Loading and calling both leave their error message on top of the stack, so one branch serves
  // both. Asking for exactly one result pads a chunk that returns nothing with nil, which then
  // reads as "nil".
  if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    // lua_tostring gives null for an error value that is neither string nor number, such as a
    // table; building a std::string from that would be undefined, hence the "?".
    std::string e = std::string("ERR: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    lua_settop(L, 0);
    return e;
  }
  size_t n = 0;
  // luaL_tolstring pushes the text and reports its length, so embedded NULs survive. The bytes
  // belong to the Lua string on the stack and must be copied before the stack is cleared.
  const char* s = luaL_tolstring(L, -1, &n);
  std::string out(s, n);
  lua_settop(L, 0);
  return out;
}

// Runs as a C function under convert's lua_pcall, so an error raised during the conversion comes
// back as a status. Raised outside a protected call it would reach Lua's panic handler and abort
// the test program.
int json_to_global(lua_State* L) {
  lua_push_json(L, static_cast<const char*>(lua_touserdata(L, 1)));
  lua_setglobal(L, "j");
  return 0;
}

// Converts `json` into the global j; a failed conversion leaves j nil and reports the error.
std::string convert(lua_State* L, const char* json) {
  lua_pushcfunction(L, json_to_global);
  // A light userdata carries only the pointer, so the text must outlive the lua_pcall below, which
  // it does here. The const_cast is needed because the API takes void*; json_to_global restores
  // the const.
  lua_pushlightuserdata(L, const_cast<char*>(json));
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    std::string e = lua_tostring(L, -1);
    lua_settop(L, 0);
    return e;
  }
  return "";
}

// The cases pin down the number type as well as the value. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so it passes only if integers do not go through one. A null member is
// dropped: three nested next calls reaching nil prove that exactly two keys are left. Text that
// does not parse, empty text included, gives an empty table and no error.
TEST(LuaJson, ConvertsEachKindOfValue) {
  StatePtr L = module_state();
  struct Case {
    const char* json;
    const char* check;  // Lua expression over j that must be true
  } cases[] = {
      {"5", "math.type(j) == 'integer' and j == 5"},
      {"5.0", "math.type(j) == 'float' and j == 5.0"},
      {"-1e3", "math.type(j) == 'float' and j == -1000"},
      {"9007199254740993", "j == 9007199254740993"},
      {"true", "j == true"},
      {"\"a\\u0000b\"", "j == 'a\\0b' and #j == 3"},
      {"null", "j == nil"},
      {"{\"a\":1,\"b\":null,\"c\":\"x\"}", "j.a == 1 and j.c == 'x' and next(j, next(j, next(j))) == nil"},
      {"{\"b\":null}", "next(j) == nil"},
      {"[1,null,3]", "j[1] == 1 and j[2] == nil and j[3] == 3"},
      {"[[1,[2]],{\"k\":[{\"z\":false}]}]", "j[1][2][1] == 2 and j[2].k[1].z == false"},
      {"[]", "type(j) == 'table' and next(j) == nil"},
      {"{not json", "type(j) == 'table' and next(j) == nil"},
      {"", "type(j) == 'table' and next(j) == nil"},
  };
  // One state serves all the cases, and each conversion overwrites j before its check reads it.
  for (const Case& c : cases) {
    EXPECT_EQ(convert(L.get(), c.json), "") << c.json;
    EXPECT_EQ(run(L.get(), std::string("return ") + c.check), "true") << c.json;
  }
}

// 200 levels is far beyond the 20 free stack slots Lua guarantees a C function, so a conversion
// that keeps one table per level on the stack has to ask for more room.
TEST(LuaJson, DeepNestingConvertsOrIsRefusedWithoutCrash) {
  StatePtr L = module_state();
  std::string deep = std::string(200, '[') + "7" + std::string(200, ']');
  ASSERT_EQ(convert(L.get(), deep.c_str()), "");
  // j is the outermost array; 199 steps of v[1] reach the 200th, innermost one, whose first
  // element is the 7.
  EXPECT_EQ(run(L.get(), "local v = j for i = 1, 199 do v = v[1] end return v[1]"), "7");
  // Deeper than the parser takes: an empty table, as for any text that does not parse.
  std::string deeper = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_EQ(convert(L.get(), deeper.c_str()), "");
  EXPECT_EQ(run(L.get(), "return next(j) == nil"), "true");
}

// A missing table would show up as "nil" in the joined list. For the three tables checked closely,
// an equal count together with each wanted name being a function rules out extra entries.
TEST(LuaModule, EveryEngineTableIsPresent) {
  StatePtr L = module_state();
  EXPECT_EQ(
      run(L.get(),
          "local t = {} for _, k in ipairs({'analytics','profiler','cache','ft','ac','security','graph',"
          "'persistence','quantum','json','logic','stats','routes','config','pools','system'}) do "
          "t[#t+1] = type(velkora[k]) end return table.concat(t, ',')"),
      "table,table,table,table,table,table,table,table,table,table,table,table,table,table,table,table");
  // Every documented function of the three tables, and nothing else.
  EXPECT_EQ(
      run(L.get(),
          "local want = {analytics = {'stats','top_routes','slow_routes','error_routes','hourly','cleanup',"
          "'clear_all','record'}, profiler = {'report','recommendations','record','time','cleanup','state'},"
          "ac = {'add','delete','suggest','suggest_limit','stats','clear'}} "
          "for t, names in pairs(want) do local n = 0 for _ in pairs(velkora[t]) do n = n + 1 end "
          "if n ~= #names then return t .. ' has ' .. n end "
          "for _, f in ipairs(names) do if type(velkora[t][f]) ~= 'function' then return t .. '.' .. f end "
          "end "
          "end return 'ok'"),
      "ok");
}

// Wrong string arguments are tables, booleans or nil, since Lua's string checks accept a number as
// text. 2^40 is a float with an exact integer value, so it passes the integer conversion and fails
// on range, whereas 1.5 already fails the conversion.
TEST(LuaModule, ArgumentErrorsReachTheScriptsPcall) {
  StatePtr L = module_state();
  struct Case {
    const char* call;
    const char* message_part;
  } cases[] = {
      {"velkora.cache.get()", "bad argument #1 to 'get'"},
      {"velkora.cache.get({})", "string expected"},
      {"velkora.cache.set('k')", "bad argument #2 to 'set'"},
      {"velkora.cache.set('k', 'v', 'soon')", "number expected"},
      {"velkora.cache.set('k', 'v', -1)", "out of range"},
      {"velkora.cache.set('k', 'v', 10, {})", "bad argument #4"},
      {"velkora.cache.set('a\\0b', 'v')", "NUL"},
      {"velkora.cache.del(nil)", "bad argument #1 to 'del'"},
      {"velkora.security.blacklist()", "bad argument #1 to 'blacklist'"},
      {"velkora.security.blacklist('1.2.3.4', 'r', 1.5)", "number has no integer representation"},
      {"velkora.security.is_allowed(5 == 5)", "string expected"},
      {"velkora.logic.reload(false)", "bad argument #1 to 'reload'"},
      {"velkora.analytics.stats('all')", "bad argument #1 to 'stats'"},
      {"velkora.analytics.top_routes(5, 'x')", "bad argument #2 to 'top_routes'"},
      {"velkora.analytics.slow_routes(5, 7, 1.5)", "bad argument #3 to 'slow_routes'"},
      {"velkora.analytics.error_routes(nil, {})", "bad argument #2 to 'error_routes'"},
      {"velkora.analytics.hourly('/r')", "bad argument #2 to 'hourly'"},
      {"velkora.analytics.hourly({}, '/r')", "bad argument #1 to 'hourly'"},
      {"velkora.analytics.cleanup()", "bad argument #1 to 'cleanup'"},
      {"velkora.analytics.cleanup(2^40)", "out of range"},
      {"velkora.analytics.record()", "bad argument #1 to 'record'"},
      {"velkora.analytics.record('/p', 'a\\0b')", "NUL"},
      {"velkora.analytics.record('/p', nil, '200x')", "bad argument #3 to 'record'"},
      {"velkora.analytics.record('/p', nil, 200, -1)", "out of range"},
      {"velkora.analytics.record('/p', nil, 200, 0, true, 5 == 5)", "bad argument #6 to 'record'"},
      {"velkora.profiler.record('/r')", "bad argument #2 to 'record'"},
      {"velkora.profiler.record('/r', 1.25)", "number has no integer representation"},
      {"velkora.profiler.record('/r', -3)", "out of range"},
      {"velkora.profiler.time('/r')", "bad argument #2 to 'time'"},
      {"velkora.profiler.time(nil, function() end)", "bad argument #1 to 'time'"},
      {"velkora.ac.add()", "bad argument #1 to 'add'"},
      {"velkora.ac.add('word', -1)", "out of range"},
      {"velkora.ac.add('word', 'many')", "bad argument #2 to 'add'"},
      {"velkora.ac.delete(3 > 2)", "bad argument #1 to 'delete'"},
      {"velkora.ac.suggest()", "bad argument #1 to 'suggest'"},
      {"velkora.ac.suggest_limit('la', 'ten')", "bad argument #2 to 'suggest_limit'"},
  };
  for (const Case& c : cases) {
    // The pcall sits inside the script, as a script author would write it. A call that raises
    // nothing yields "no error", which contains none of the expected parts and so fails the case.
    std::string got = run(L.get(), std::string("local ok, e = pcall(function() return ") + c.call +
                                       " end) return ok and 'no error' or e");
    EXPECT_NE(got.find(c.message_part), std::string::npos) << c.call << " -> " << got;
  }
}

TEST(LuaModule, CacheKeepsBinaryValuesAndTheirType) {
  // The process id in the key keeps test programs running side by side apart. The modulo confines
  // it to the low 16 bits: pid 70000 gives 4464, so the key is 0x56101170.
  ASSERT_EQ(cache_init_with_key(0x56100000 + getpid() % 65536, 4, 100), 0);
  StatePtr L = module_state();
  EXPECT_EQ(run(L.get(), "return velkora.cache.set('bin', 'a\\0b\\255', 60, 'application/octet-stream')"),
            "true");
  // The value is four bytes: a, NUL, b and 255 (Lua's \255 is decimal). A length of 4 shows that
  // it was not cut at the NUL.
  EXPECT_EQ(run(L.get(), "local v = velkora.cache.get('bin') return #v == 4 and v == 'a\\0b\\255'"), "true");
  size_t len = 0;
  CacheMeta meta{};
  // Reads the entry back from C++, so that length and content type are checked independently of
  // the Lua getter. The copy belongs to the caller, who frees it.
  char* body = cache_get_copy("bin", &len, &meta);
  ASSERT_NE(body, nullptr);
  free(body);
  EXPECT_EQ(len, 4u);
  EXPECT_STREQ(meta.content_type, "application/octet-stream");
  EXPECT_EQ(run(L.get(), "return velkora.cache.count()"), "1");
  // Lua evaluates the left side of "and" first, so the get runs after the delete. The next check
  // deletes the same key again and gets false because nothing was there.
  EXPECT_EQ(run(L.get(), "return velkora.cache.del('bin') and velkora.cache.get('bin') == nil"), "true");
  EXPECT_EQ(run(L.get(), "return velkora.cache.del('bin')"), "false");
  EXPECT_EQ(run(L.get(), "return type(velkora.cache.report())"), "table");
  cache_detach();
}

// Without the process's trie every ac function reports failure through its result.
TEST(LuaModule, AutoCompleteWithoutTrieAnswersFailureResults) {
  StatePtr L = module_state();
  // select('#', ...) counts results, so the final 0 means that clear returns no value at all, not
  // even nil. The suggestion calls still give something with a length, so a script can loop over
  // it without a nil check.
  EXPECT_EQ(run(L.get(),
                "local a = velkora.ac return tostring(a.add('laptop')) .. ',' .. "
                "tostring(a.delete('laptop')) .. ',' "
                ".. #a.suggest('la') .. ',' .. #a.suggest_limit('la', 5) .. ',' .. tostring(next(a.stats())) "
                ".. ',' "
                ".. select('#', a.clear())"),
            "false,false,0,0,nil,0");
}

// The process's profiler: state, record with sampling at 100 %, the timed block and its errors.
TEST(LuaModule, ProfilerTableRecordsTimesAndRaisesTheBlocksError) {
  profiler_init(true, 100);
  StatePtr L = module_state();
  // math.type is joined directly to the number, hence "integer100"; a float rate would read
  // "float100.0".
  EXPECT_EQ(run(L.get(),
                "local s = velkora.profiler.state() return tostring(s.enabled) .. ',' .. "
                "math.type(s.sampling_rate) "
                ".. s.sampling_rate .. ',' .. s.route_count"),
            "true,integer100,0");
  EXPECT_EQ(run(L.get(),
                "velkora.profiler.record('/r', 1500, true) velkora.profiler.record('/r', 500) "
                "return velkora.profiler.state().route_count"),
            "1");
  // The block's first result comes back; its duration is recorded with the cache flag off.
  EXPECT_EQ(run(L.get(),
                "local a, b = velkora.profiler.time('/timed', function() "
                "local t = os.clock() while os.clock() - t < 0.002 do end return 7, 8 end) "
                "return tostring(a) .. ',' .. tostring(b)"),
            "7,nil");
  // An error is raised again, unchanged, after its sample is in.
  EXPECT_EQ(run(L.get(),
                "local ok, e = pcall(velkora.profiler.time, '/failing', function() error({code = 9}) end) "
                "return tostring(ok) .. ',' .. e.code .. ',' .. velkora.profiler.state().route_count"),
            "false,9,3");
  // /r has two samples, 1500 with a hit and 500 without: 2 requests, 1 hit, 1 miss and an average
  // of (1500 + 500) / 2 = 1000. /timed spins for 0.002 s of os.clock time, hence the lower bound
  // of 2000. The block that raised still counts as one request.
  EXPECT_EQ(run(L.get(), R"(
    local byname = {}
    for _, r in ipairs(velkora.profiler.report().routes) do byname[r.route] = r end
    local r, t, f = byname["/r"], byname["/timed"], byname["/failing"]
    return string.format("%d,%d,%d,%d,%s,%d,%d", r.total_requests, r.cache_hits, r.cache_misses, r.avg_cpu_us,
                         tostring(t.avg_cpu_us >= 2000), t.cache_misses, f.total_requests))"),
            "2,1,1,1000,true,1,1");
  EXPECT_EQ(run(L.get(),
                "local r = velkora.profiler.recommendations() return math.type(r.total) .. ',' .. "
                "#r.recommendations"),
            "integer,3");
  // Nothing is older than an hour: cleanup keeps every route.
  EXPECT_EQ(run(L.get(), "velkora.profiler.cleanup() return velkora.profiler.state().route_count"), "3");
  // Profiler settings outlive the Lua state, so recording is switched off again for later tests.
  // The checks above are all EXPECT, which lets this line run even after one fails.
  profiler_init(false, 10);
}

// The process's analytics store on a small file: each function against what the store holds.
TEST(LuaModule, AnalyticsTableQueriesAndChangesTheStore) {
  fs::path file = fs::temp_directory_path() / ("vk_lua_analytics_" + std::to_string(getpid()) + ".bin");
  // Clears a file left by an earlier run that had the same process id, so the counts below start
  // from nothing.
  fs::remove(file);
  StatePtr L = module_state();
  // Before initialisation: empty tables and -1.
  EXPECT_EQ(
      run(L.get(), "return tostring(next(velkora.analytics.stats())) .. ',' .. velkora.analytics.cleanup(1)"),
      "nil,-1");
  AnalyticsSettings s;
  // Kept in a named variable so that the pointer from c_str() is still valid when analytics_init
  // reads the settings; a temporary would be gone by then.
  std::string path = file.string();
  s.file = path.c_str();
  s.size_mb = 2;
  ASSERT_EQ(analytics_init(s), 0);
  analytics_add_watch("/api/*", "full");
  EXPECT_EQ(run(L.get(), R"(
    local a = velkora.analytics
    a.record("/api/users", nil, 200, 1000, false, "curl/8")
    a.record("/api/users", nil, 404, 3000, nil)
    a.record("/api/orders", nil, 503, 9000, 1)
    a.record("/api/orders")                         -- status 200, 0 us, not a cache hit
    a.record("/other/x", nil, 500, 1)               -- not watched
    local st = a.stats()
    local byname = {}
    for _, r in ipairs(st.routes) do byname[r.name] = r end
    local u, o = byname["/api/users"], byname["/api/orders"]
    local top = a.top_routes(1)
    local err = a.error_routes()
    local slow = a.slow_routes(10, nil, 2)
    local none = a.slow_routes(10, 7, 0)
    return table.concat({st.total_events, st.total, u.requests, u.errors_4xx, math.type(u.avg_time_ms), u.avg_time_ms,
                         o.errors_5xx, tostring(byname["/other/x"]), #top.routes, top.total, err.total,
                         slow.routes[1].name, #none.routes}, ","))"),
            "4,2,2,1,float,2.0,1,nil,1,1,2,/api/orders,0");
  // Both /api/users requests share one hour entry. One passed false for the cache flag and the
  // other nil, and both count as misses.
  EXPECT_EQ(run(L.get(), R"(
    local h = velkora.analytics.hourly(nil, "/api/users")
    local b = h.hours[1]
    return string.format("%d,%d,%d,%d,%d,%s", h.total_hours, b.requests, b.cache_hits, b.cache_misses, b.errors_4xx,
                         tostring(b.avg_time_ms)))"),
            "1,2,0,2,1,2.0");
  EXPECT_EQ(run(L.get(), "return velkora.analytics.hourly(nil, '/api/none').total_hours"), "0");
  // Nothing is a day old; clear-all empties the counters.
  EXPECT_EQ(run(L.get(), "return velkora.analytics.cleanup(1)"), "0");
  EXPECT_EQ(run(L.get(),
                "velkora.analytics.clear_all() local st = velkora.analytics.stats() "
                "return st.total_events .. ',' .. st.total"),
            "0,0");
  fs::remove(file);
}

// ---- the runtime ----

class LuaRuntimeTest : public ::testing::Test {
 protected:
  // Process id plus test name gives each test its own directory, also when test programs run in
  // parallel. Leftovers of a run that never reached TearDown are removed first. main.lua itself is
  // not created, because some tests need it to be absent at the start.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vk_lua_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    main_ = (dir_ / "main.lua").string();
  }
  // Runs after the test body has ended, so a LuaRuntime local to that body is already destroyed
  // when its files go.
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line runs. It is truncated in place, though, so a concurrent reader could see it half
  // written; replace() is for that case.
  void write(const std::string& body, const std::string& name = "main.lua") {
    std::ofstream(dir_ / name, std::ios::binary) << body;
  }
  // Replaces the file in one step, so a state built meanwhile reads either version whole.
  void replace(const std::string& body) {
    // The temporary file lies in the same directory, so the rename stays on one file system, where
    // POSIX makes it atomic.
    std::ofstream(dir_ / "main.tmp", std::ios::binary) << body;
    fs::rename(dir_ / "main.tmp", main_);
  }

  static std::string body(const LuaResult& r) { return std::string(r.body); }

  fs::path dir_;
  std::string main_;
};

TEST_F(LuaRuntimeTest, ResultFormsAndErrors) {
  write(R"(
function handle_request(path, method, body)
  if path == "/num" then return 42 end
  if path == "/nil" then return nil end
  if path == "/table" then return {} end
  if path == "/full" then return "HTTP/1.1 201 Created\r\nX-A: b\r\n\r\nok" end
  if path == "/big" then return string.rep("x", 100000) .. "\0end" end
  if path == "/err" then error('say "hi"\n\\ there') end
  if path == "/errtab" then error({}) end
  if path == "/exit" then os.exit(1) end
  if path == "/locale" then return os.setlocale("C") end
  return path .. "|" .. method .. "|" .. body
end)");
  LuaRuntime rt(main_.c_str());
  // For /full the handler returned a whole HTTP response: the kind says so, and status stays 200
  // although the text carries 201. nil and a table both count as no response, and an error value
  // without text is reported as "unknown".
  struct Case {
    const char* path;
    LuaResultKind kind;
    int status;
    std::string body;
  } cases[] = {
      {"/echo", LuaResultKind::kJson, 200, "/echo|GET|raw"},
      {"/num", LuaResultKind::kJson, 200, "42"},
      {"/nil", LuaResultKind::kJson, 500, "{\"error\":\"No response\"}"},
      {"/table", LuaResultKind::kJson, 500, "{\"error\":\"No response\"}"},
      {"/full", LuaResultKind::kComplete, 200, "HTTP/1.1 201 Created\r\nX-A: b\r\n\r\nok"},
      {"/err", LuaResultKind::kJson, 500, ""},
      {"/errtab", LuaResultKind::kJson, 500, "{\"error\":\"Lua: unknown\"}"},
  };
  for (const Case& c : cases) {
    LuaResult r = rt.handle_request(c.path, "GET", "raw");
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    // An empty expected body means "not compared here": the /err message contains the script's
    // path and line, so its parts are checked further down.
    if (!c.body.empty()) {
      EXPECT_EQ(body(r), c.body) << c.path;
    }
  }
  // The whole result, NUL bytes included.
  LuaResult big = rt.handle_request("/big", "GET", "");
  // 100000 letters plus the four bytes NUL, e, n, d. The explicit length in the next check keeps
  // the literal from ending at its NUL.
  ASSERT_EQ(big.body.size(), 100004u);
  EXPECT_EQ(big.body.substr(100000), std::string_view("\0end", 4));
  // The message is escaped into valid JSON.
  LuaResult err = rt.handle_request("/err", "GET", "");
  EXPECT_NE(body(err).find("say \\\"hi\\\"\\u000a\\\\ there\"}"), std::string::npos) << body(err);
  EXPECT_EQ(body(err).rfind("{\"error\":\"Lua: ", 0), 0u);
  // Process-wide functions raise instead of acting.
  EXPECT_NE(body(rt.handle_request("/exit", "GET", "")).find("os.exit is disabled"), std::string::npos);
  EXPECT_NE(body(rt.handle_request("/locale", "GET", "")).find("os.setlocale is disabled"),
            std::string::npos);
  // The lengths are given because both literals contain a NUL: 3 bytes in, and 11 bytes of
  // "/echo|POST|" plus those 3 make 14 out.
  EXPECT_EQ(body(rt.handle_request("/echo", "POST", std::string_view("a\0b", 3))),
            std::string("/echo|POST|a\0b", 14));
}

TEST_F(LuaRuntimeTest, TimeLimitCannotBeSwallowedAndTheStateStaysInUse) {
  write(R"(
calls = 0
function handle_request(path)
  calls = calls + 1
  if path == "/loop" then while true do end end
  if path == "/pcall" then
    while true do pcall(function() while true do end end) end
  end
  if path == "/co" then
    local co = coroutine.wrap(function() while true do end end)
    co()
  end
  if path == "/recurse" then local function f(n) return f(n + 1) + 1 end return f(1) end
  return "calls=" .. calls
end)");
  LuaRuntime rt(main_.c_str());
  // 100 ms of run time and 16 MiB of memory for each request.
  rt.set_limits({100, size_t{16} << 20});
  // The three loops resist in different ways: /pcall catches the error and starts over, and /co
  // spins in a coroutine other than the one running the handler. Each must still end with the time
  // limit's message.
  for (const char* p : {"/loop", "/pcall", "/co"}) {
    auto t0 = std::chrono::steady_clock::now();
    LuaResult r = rt.handle_request(p, "GET", "");
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 500) << p;
    EXPECT_NE(body(r).find("lua_timeout_ms"), std::string::npos) << p << ": " << body(r);
    EXPECT_LT(ms, 3000) << p;
  }
  // Deep recursion ends at the stack, memory or time limit, whichever comes first.
  LuaResult deep = rt.handle_request("/recurse", "GET", "");
  EXPECT_EQ(deep.status, 500);
  EXPECT_EQ(body(deep).rfind("{\"error\":\"Lua: ", 0), 0u) << body(deep);
  // Same state: the global counter went on.
  EXPECT_EQ(body(rt.handle_request("/x", "GET", "")), "calls=5");
}

TEST_F(LuaRuntimeTest, MemoryLimitIsALuaErrorAndTheStateStaysInUse) {
  write(R"(
function handle_request(path)
  if path == "/grow" then local t = {} while true do t[#t + 1] = string.rep("y", 1000) .. #t end end
  if path == "/rep" then return string.rep("x", 2^31) end
  if path == "/huge" then return string.rep("x", 100 * 1024 * 1024) end
  return "fine"
end)");
  LuaRuntime rt(main_.c_str());
  // The time limit is generous, so that the 8 MiB memory limit is what ends these requests.
  rt.set_limits({5000, size_t{8} << 20});
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {{"/grow", "not enough memory"}, {"/rep", "too large"}, {"/huge", "not enough memory"}};
  // /rep asks for 2^31 bytes, one more than the largest int, and string.rep refuses that before
  // allocating. /huge, at 104857600 bytes, passes that check and fails in the allocation instead.
  for (const Case& c : cases) {
    LuaResult r = rt.handle_request(c.path, "GET", "");
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_NE(body(r).find(c.error), std::string::npos) << c.path << ": " << body(r);
  }
  // A request body larger than the limit cannot even be handed over: an error, not a crash.
  std::string large(16 << 20, 'b');
  EXPECT_EQ(rt.handle_request("/x", "POST", large).status, 500);
  EXPECT_EQ(body(rt.handle_request("/x", "GET", "")), "fine");
}

TEST_F(LuaRuntimeTest, BrokenMainFilesAnswerErrorsUntilFixed) {
  // Built before main.lua exists: the file is loaded by a request, so a missing file at this point
  // is no error.
  LuaRuntime rt(main_.c_str());
  struct Case {
    const char* main;
  } broken[] = {{"function handle_request( return end"}, {"x = 1"}, {""}, {"while true do end"}};
  // The limit also covers running main.lua itself; the last broken file loops at its top level,
  // before any handler exists.
  rt.set_limits({100, size_t{16} << 20});
  for (const Case& c : broken) {
    write(c.main);
    // A failed load is tried again by the next request without a raised generation, which is why
    // each new file, and the repaired one at the end, takes effect at once.
    LuaResult r = rt.handle_request("/", "GET", "");
    EXPECT_EQ(r.status, 500) << c.main;
    EXPECT_EQ(body(r), "{\"error\":\"Lua not initialized\"}") << c.main;
  }
  fs::remove(main_);
  fs::create_directory(main_);  // a directory where the file should be
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "{\"error\":\"Lua not initialized\"}");
  fs::remove(main_);
  write("function handle_request() return 'fixed' end");
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "fixed");
}

// n counts how often the file ran in one state. It stays 1 on the second request because the state
// is reused, and is 1 again after a reload because the new state starts without it; a rerun in the
// old state would give 2.
TEST_F(LuaRuntimeTest, GenerationRebuildsAndBootstrapFlag) {
  write(
      "n = (n or 0) + 1 function handle_request() return tostring(__VELKORA_BOOTSTRAPPED__) .. ':' .. n end");
  LuaRuntime rt(main_.c_str());
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "false:1");
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "false:1");
  rt.note_sighup();
  rt.note_sighup();  // two before the next request: one raise
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "true:1");
  EXPECT_EQ(rt.generation(), 1u);
  write("function handle_request( broken");
  rt.raise_generation("\n🔄 test");
  // Once a state has existed, the error differs from the one for a first load that fails. The old
  // handler is not used as a fallback, and the next request after the repair succeeds without
  // another raise.
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "{\"error\":\"Lua reload failed\"}");
  write("function handle_request() return 'back' end");
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "back");
}

TEST_F(LuaRuntimeTest, ThreadEndClosesItsState) {
  const std::string marker = (dir_ / "closed").string();
  // The global keep holds the object, so the collector cannot finalize it early; its __gc runs
  // when the state is closed and leaves the marker file behind.
  write("local g = setmetatable({}, {__gc = function() local f = io.open('" + marker +
        "', 'w') f:write('x') f:close() end}) keep = g function handle_request() return 'ok' end");
  LuaRuntime rt(main_.c_str());
  std::thread worker([&] { EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "ok"); });
  // rt is still alive after the join, so the marker can only come from the end of the thread, not
  // from the runtime's destructor.
  worker.join();
  EXPECT_TRUE(fs::exists(marker));
}

// Polls every 10 ms, so 3000 gives 300 tries; the last call catches a condition that became true
// during the final sleep.
bool wait_for(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(LuaRuntimeTest, WatcherDebouncesWithoutLosingLateSaves) {
  write("function handle_request() return 'v1' end");
  fs::create_directories(dir_ / "lib");
  LuaRuntime rt(main_.c_str());
  rt.watch_settings(true, 300, dir_.string().c_str());
  rt.watch_start();
  // Gives the watcher thread time to get its watches in place; a save made before that could go
  // unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Two saves inside one window: one raise.
  write("function handle_request() return 'v2' end");
  write("function handle_request() return 'v3' end");
  ASSERT_TRUE(wait_for([&] { return rt.generation() == 1; }, 3000));
  // A save right after the reload, inside the window, still raises once more when it ends.
  write("return 1", "lib/mod.lua");
  ASSERT_TRUE(wait_for([&] { return rt.generation() == 2; }, 3000));
  // 700 ms is more than two windows of 300 ms, so a surplus raise would have shown up by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(rt.generation(), 2u);
  // A directory created after the start is watched too.
  fs::create_directories(dir_ / "later");
  ASSERT_TRUE(wait_for([&] { return rt.generation() == 3; }, 3000));
  // Waits out the 300 ms window opened by the new directory, so the save below has to cause a
  // raise of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  write("return 2", "later/mod.lua");
  ASSERT_TRUE(wait_for([&] { return rt.generation() == 4; }, 3000));
  EXPECT_EQ(body(rt.handle_request("/", "GET", "")), "v3");
  rt.watch_stop();  // wakes the blocked wait: returns at once
}

TEST_F(LuaRuntimeTest, WatcherOnMissingDirectoryEndsAndStops) {
  LuaRuntime rt(main_.c_str());
  rt.watch_settings(true, 10, (dir_ / "absent").string().c_str());
  rt.watch_start();
  // Follows the start directly, so the thread may or may not have given up on the directory yet;
  // stopping must return in both cases.
  rt.watch_stop();
  SUCCEED();  // no hang, no crash: the thread ended after its message
}

// Many workers run handlers while SIGHUPs and saves raise the generation.
TEST_F(LuaRuntimeTest, ReloadConcurrency) {
  // The sum of 1 to 200 is 20100, so each correct answer is "/p20100".
  write("function handle_request(p) local s = 0 for i = 1, 200 do s = s + i end return p .. s end");
  LuaRuntime rt(main_.c_str());
  rt.watch_settings(true, 50, dir_.string().c_str());
  rt.watch_start();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        LuaResult r = rt.handle_request("/p", "GET", "");
        // Counted in an atomic and checked once after the joins, instead of one failure report per
        // wrong answer from eight threads.
        if (r.body != "/p20100") bad.fetch_add(1);
      }
    });
  std::thread raiser([&] {
    for (int i = 0; i < 20 && (i == 0 || !stop.load()); ++i) {  // at least one, however fast the workers
      rt.note_sighup();
      // The new file has the same content, so the expected answer holds across reloads and a wrong
      // one points to a failed or mixed-up reload.
      replace("function handle_request(p) local s = 0 for i = 1, 200 do s = s + i end return p .. s end");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& w : workers) w.join();
  // Set only after the workers are done, so reloads overlap their requests. The raiser is joined
  // next because it still uses rt and the files.
  stop.store(true);
  raiser.join();
  rt.watch_stop();
  // A SIGHUP noted after the last worker request is applied by the next request.
  EXPECT_EQ(body(rt.handle_request("/p", "GET", "")), "/p20100");
  EXPECT_EQ(bad.load(), 0);
  // The raiser's first round always runs, so at least one SIGHUP was noted and applied, at the
  // latest by the request just above.
  EXPECT_GE(rt.generation(), 1u);
}

}  // namespace
