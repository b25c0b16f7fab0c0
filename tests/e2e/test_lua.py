"""Lua handlers end to end: the real binary runs ./orrin/main.lua for "/lua/" paths and "lua" rules."""
import json
import os
import signal
import time

import pytest

from helpers import http_request, raw_request

APP = r'''
local util = require("orrin.lib.util")
local v = velkora

function handle_request(path, method, body)
  if path == "/lua/hello" then return "hello" end
  if path == "/lua/created" then return "HTTP/1.1 201 Created\r\nX-App: yes\r\n\r\nok" end
  if path == "/lua/json" then return '{"a":1}' end
  if path == "/lua/num" then return 42 end
  if path == "/lua/nil" then return nil end
  if path == "/lua/table" then return {} end
  if path == "/lua/err" then error('bad "thing"\nat C:\\path') end
  if path == "/lua/big" then return string.rep("x", 100000) end
  if path == "/lua/nul" then return "a\0b" end
  if path == "/lua/echo" then return util.tag(method) .. "|" .. body end
  if path == "/lua/loop" then while true do end end
  if path == "/lua/pcall-loop" then while true do pcall(function() while true do end end) end end
  if path == "/lua/exit" then os.exit(1) end
  if path == "/lua/grow" then local t = {} while true do t[#t + 1] = string.rep("g", 65536) .. #t end end
  if path == "/lua/cache-set" then
    return tostring(v.cache.set("/page/x", "<h1>stored by lua</h1>", 60, "text/html"))
  end
  if path == "/lua/cache-get" then
    local s = v.cache.get("/page/x")
    return s and ("got:" .. s) or "miss"
  end
  if path == "/lua/cache-bin" then
    v.cache.set("bin", "x\0y")
    local s = v.cache.get("bin")
    return tostring(#s) .. ":" .. tostring(s == "x\0y")
  end
  if path == "/lua/cache-del" then return tostring(v.cache.del("/page/x")) end
  if path == "/lua/cache-count" then return tostring(v.cache.count()) end
  if path == "/lua/cache-report" then
    local r = v.cache.report()
    return tostring(r.total_entries or r.entries or r.count or "?")
  end
  if path == "/lua/ban" then v.security.blacklist("127.0.0.7", "lua test", 60) return "banned" end
  if path == "/lua/is-blacklisted" then
    return tostring(v.security.is_blacklisted("127.0.0.7")) .. "," ..
           tostring(v.security.is_blacklisted("12345678901234567890"))
  end
  if path == "/lua/allowed" then
    return tostring(v.security.is_allowed("127.0.0.1")) .. "," .. tostring(v.security.is_allowed("10.9.9.9"))
  end
  if path == "/lua/rules" then
    local r = v.logic.get_rules()
    return tostring(type(r)) .. ":" .. tostring(v.logic.reload())
  end
  if path == "/lua/stats" then
    local s = v.stats.all()
    return string.format("%d,%s", s.total_requests, math.type(s.cache_entries))
  end
  if path == "/lua/config" then
    local c = v.config.get()
    return string.format("%d,%s,%s", c.port, c.backend_host, tostring(c.ddos_enabled))
  end
  if path == "/lua/argerr" then
    local ok, e = pcall(v.cache.get)
    return tostring(ok) .. ":" .. e
  end
  if path == "/lua/fds" then
    local p = io.popen("for f in /proc/self/fd/*; do readlink $f; done")
    local s = p:read("a")
    p:close()
    return s
  end
  if path == "/lua/staging" then return tostring(type(v.ft) == "table" and type(v.graph) == "table") end
  if path == "/lua/reload" then return tostring(v.system.reload()) end
  return "path=" .. path
end
'''

UTIL_V1 = 'return { tag = function(m) return "m1:" .. m end }\n'
UTIL_V2 = 'return { tag = function(m) return "m2:" .. m end }\n'

RULES = "RULE: lua-rule\n  PATTERN: /app/*\n  ACTION: lua\n"


def start(velkora, conf=None, app=APP, **kw):
    files = {"orrin/main.lua": app, "orrin/lib/util.lua": UTIL_V1}
    files.update(kw.pop("files", {}))
    return velkora(conf=conf, rules=kw.pop("rules", RULES), files=files, **kw)


def wait_for(cond, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def test_answer_forms(velkora):
    srv = start(velkora)
    raw = raw_request(srv.port, b"GET /lua/created HTTP/1.1\r\nHost: x\r\n\r\n")
    assert raw == (b"HTTP/1.1 201 Created\r\nX-App: yes\r\n"
                   b"X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n\r\nok")

    status, h, body = srv.get("/lua/json")
    assert (status, h["content-type"], h["content-length"], body) == (200, "application/json", "7", b'{"a":1}')
    assert h["x-powered-by"] == "Velkora"
    assert srv.get("/lua/num")[2] == b"42"
    for path in ("/lua/nil", "/lua/table"):
        status, _, body = srv.get(path)
        assert (status, json.loads(body)) == (500, {"error": "No response"})

    status, h, body = srv.get("/lua/err")
    assert status == 500 and h["content-type"] == "application/json"
    msg = json.loads(body)["error"]
    assert msg.startswith("Lua: ") and msg.endswith('bad "thing"\nat C:\\path')

    status, h, body = srv.get("/lua/big")
    assert status == 200 and body == b"x" * 100000 and h["content-length"] == "100000"
    status, h, body = srv.get("/lua/nul")
    assert body == b"a\0b" and h["content-length"] == "3"


def test_post_raw_request_rule_action_and_size_limit(velkora):
    srv = start(velkora)
    status, h, body = srv.request("POST", "/lua/echo", body=b"k=v")
    assert status == 200 and h["content-type"] == "application/json; charset=utf-8"
    assert body.startswith(b"m1:POST|POST /lua/echo HTTP/1.1\r\n") and body.endswith(b"\r\n\r\nk=v")
    # The "lua" rule action takes paths outside /lua/, GET and POST alike.
    assert srv.get("/app/page")[2] == b"path=/app/page"
    assert srv.request("POST", "/app/form", body=b"x")[2] == b"path=/app/form"
    # Over 65535 bytes of request: 413 for GET; POST is handed over whole.
    status, _, _ = srv.get("/lua/echo", headers={"X-Pad": "p" * 70000})
    assert status == 413
    status, _, body = srv.request("POST", "/lua/echo", body=b"z" * 70000)
    assert status == 200 and body.endswith(b"z" * 70000)


def test_limits_and_process_wide_functions_keep_every_worker(velkora):
    srv = start(velkora, conf={"lua_timeout_ms": 200, "lua_memory_mb": 16})
    for path in ("/lua/loop", "/lua/pcall-loop"):
        t0 = time.time()
        status, _, body = srv.get(path)
        assert status == 500 and "lua_timeout_ms" in json.loads(body)["error"]
        assert time.time() - t0 < 5
    status, _, body = srv.get("/lua/grow")
    assert status == 500 and "not enough memory" in json.loads(body)["error"]
    status, _, body = srv.get("/lua/exit")
    assert status == 500 and "os.exit is disabled" in json.loads(body)["error"]
    assert srv.proc.poll() is None
    for _ in range(20):
        assert srv.get("/lua/hello")[2] == b"hello"


def test_cache_functions_against_the_server(velkora):
    srv = start(velkora, conf={"cache_mode": "all"})
    assert srv.get("/lua/cache-set")[2] == b"true"
    # The stored entry answers the page as a cache hit with its content type.
    status, h, body = srv.get("/page/x")
    assert (status, h["content-type"], body) == (200, "text/html", b"<h1>stored by lua</h1>")
    assert srv.get("/lua/cache-get")[2] == b"got:<h1>stored by lua</h1>"
    _, _, report = srv.admin("GET", "/cache/report")
    assert b"/page/x" in report
    assert srv.get("/lua/cache-bin")[2] == b"3:true"
    assert srv.get("/lua/cache-del")[2] == b"true"
    assert srv.get("/lua/cache-get")[2] == b"miss"
    assert srv.get("/lua/cache-count")[2] == b"1"


def test_security_logic_stats_config_and_argument_errors(velkora):
    srv = start(velkora, conf={"ddos_enabled": 1, "ddos_threshold": 100000})
    assert srv.get("/lua/ban")[2] == b"banned"
    assert srv.get("/lua/is-blacklisted")[2] == b"true,false"
    # The banned address is refused by the server itself.
    status, _, _ = http_request(srv.port, "GET", "/lua/hello", source="127.0.0.7")
    assert status == 403
    assert srv.get("/lua/allowed")[2] == b"true,false"
    assert srv.get("/lua/rules")[2] == b"table:true"
    total, kind = srv.get("/lua/stats")[2].split(b",")
    assert int(total) >= 5 and kind == b"integer"
    assert srv.get("/lua/config")[2] == f"{srv.port},127.0.0.1,true".encode()
    assert srv.get("/lua/argerr")[2] == b"false:bad argument #1 to '?' (string expected, got no value)"
    assert srv.get("/lua/staging")[2] == b"true"
    assert srv.get("/lua/reload")[2] == b"true"


def test_commands_started_by_handlers_inherit_no_sockets(velkora):
    srv = start(velkora, conf={"lua_watch": 1})
    status, _, body = srv.get("/lua/fds")
    assert status == 200 and b"pipe:" in body  # the popen pipe itself is listed
    assert b"socket:" not in body and b"anon_inode" not in body, body


def test_sighup_reaches_every_worker(velkora):
    srv = start(velkora)
    for _ in range(30):
        assert srv.request("POST", "/lua/echo")[2].startswith(b"m1:")
    (srv.workdir / "orrin/lib/util.lua").write_text(UTIL_V2)
    os.kill(srv.proc.pid, signal.SIGHUP)
    # The signal lands asynchronously; once one request sees it, no worker answers the old way.
    assert wait_for(lambda: srv.request("POST", "/lua/echo")[2].startswith(b"m2:"))
    for _ in range(60):
        assert srv.request("POST", "/lua/echo")[2].startswith(b"m2:")
    out = srv.output()
    assert out.count("🔄 SIGHUP received") == 1 and "Thread reloading Lua (gen 0 → 1)" in out


def test_watcher_reloads_from_a_subdirectory_once_per_window(velkora):
    srv = start(velkora, conf={"lua_watch": 1, "lua_watch_debounce_ms": 300})
    assert wait_for(lambda: "Lua watcher started" in srv.output())
    assert srv.request("POST", "/lua/echo")[2].startswith(b"m1:")
    util = srv.workdir / "orrin/lib/util.lua"
    util.write_text(UTIL_V1 + "-- a\n")
    util.write_text(UTIL_V2)
    assert wait_for(lambda: "generation 0 → 1" in srv.output())
    assert wait_for(lambda: all(srv.request("POST", "/lua/echo")[2].startswith(b"m2:") for _ in range(10)))
    time.sleep(0.8)
    assert srv.output().count("🔄 Lua change detected") == 1


def test_broken_main_then_fixed(velkora):
    srv = start(velkora, app="function handle_request( oops")
    status, _, body = srv.get("/lua/hello")
    assert (status, json.loads(body)) == (500, {"error": "Lua not initialized"})
    assert "❌ Failed to load main.lua" in srv.output()
    (srv.workdir / "orrin/main.lua").write_text("x = 1\n")
    assert srv.get("/lua/hello")[0] == 500
    assert wait_for(lambda: "❌ handle_request not found" in srv.output())
    (srv.workdir / "orrin/main.lua").write_text(APP)
    assert srv.get("/lua/hello")[2] == b"hello"


def test_supervisor_closes_orrin(velkora):
    srv = start(velkora, watchdog=True)
    assert srv.get("/lua/hello")[2] == b"hello"
    assert srv.stop() == 0
    assert "✅ Orrin closed" in srv.output()


@pytest.mark.parametrize("path", ["/lua/", "/lua/anything?q=1"])
def test_demo_application(velkora, path):
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo", "orrin", "main.lua")
    with open(demo) as f:
        srv = velkora(conf={"cache_mode": "all"}, files={"orrin/main.lua": f.read()})
    status, _, _ = srv.get(path)
    assert status in (200, 404)
    assert srv.get("/lua/hello")[2].startswith(b'{"hello"')
    status, h, body = srv.get("/lua/page")
    assert status == 200 and h["content-type"].startswith("text/html") and b"<h1>" in body



def test_demo_application_engine_routes(velkora):
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo", "orrin", "main.lua")
    with open(demo) as f:
        srv = velkora(conf={"ac_enabled": 1, "ac_size_mb": 1, "profiler_enabled": 1, "profiler_sampling": 100},
                      files={"orrin/main.lua": f.read()})
    for word in ("laptop", "lamp", "desk"):
        assert srv.admin("POST", "/ac/add", body=json.dumps({"word": word}).encode())[0] == 200
    status, _, body = srv.get("/lua/suggest?q=la")
    assert status == 200 and json.loads(body) == {"q": "la", "suggestions": ["laptop", "lamp"]}
    stats = json.loads(srv.get("/lua/stats")[2])
    assert stats["analytics_events"] == 0 and stats["profiler"] is True and stats["profiled_routes"] >= 2
    assert any(r["route"] == "lua:suggest" for r in json.loads(srv.admin("GET", "/performance")[2])["routes"])

# Handlers over the analytics, profiler and auto-complete tables. /lua/j/<name> answers the Lua value
# of one call as JSON, so the test can compare it with the admin API's document for the same data.
ENGINES_APP = r'''
local v = velkora

local function enc(x)
  local t = type(x)
  if t == "nil" then return "null" end
  if t == "boolean" then return tostring(x) end
  if t == "number" then return math.type(x) == "integer" and tostring(x) or string.format("%.17g", x) end
  if t == "string" then
    return '"' .. x:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
  end
  local parts = {}
  if #x > 0 or next(x) == nil then
    for i = 1, #x do parts[i] = enc(x[i]) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  for k, val in pairs(x) do parts[#parts + 1] = enc(tostring(k)) .. ":" .. enc(val) end
  return "{" .. table.concat(parts, ",") .. "}"
end

local calls = {
  an_stats = function() return v.analytics.stats() end,
  an_top1 = function() return v.analytics.top_routes(1) end,
  an_slow = function() return v.analytics.slow_routes(10, 7, -1) end,
  an_errors = function() return v.analytics.error_routes() end,
  an_hourly = function() return v.analytics.hourly(nil, "/rec/a") end,
  pr_report = function() return v.profiler.report() end,
  pr_recs = function() return v.profiler.recommendations() end,
  pr_state = function() return v.profiler.state() end,
  ac_stats = function() return v.ac.stats() end,
}

function handle_request(path, method, body)
  local name = path:match("^/lua/j/(.+)$")
  if name then return enc(calls[name]()) end
  if path == "/lua/an-record" then
    v.analytics.record("/rec/a", nil, 404, 2500, false, "curl/8")
    v.analytics.record("/rec/a", nil, 200, 500, true)
    v.analytics.record("/rec/b", nil, 503, 9000)
    v.analytics.record("/rec/b", "/rec/b", 200, 1000, 0)   -- 0 is true in Lua: a cache hit
    v.analytics.record("/elsewhere", nil, 500, 1)          -- not watched
    return "ok"
  end
  if path == "/lua/an-cleanup" then
    return enc({v.analytics.cleanup(1), v.analytics.cleanup(0), select("#", v.analytics.clear_all())})
  end
  if path == "/lua/pr-record" then
    v.profiler.record("/prof/x", 1000, true)
    v.profiler.record("/prof/x", 3000, false)
    local r = v.profiler.time("/prof/t", function()
      local t = os.clock() while os.clock() - t < 0.02 do end
      return "timed"
    end)
    v.profiler.cleanup()
    return r
  end
  if path == "/lua/pr-fail" then
    v.profiler.time("/prof/err", function() error("inside the timed block") end)
    return "not reached"
  end
  if path == "/lua/ac-add" then
    return enc({v.ac.add("Laptop"), v.ac.add("laptop", 4), v.ac.add("lamp"), v.ac.add("x"), v.ac.delete("lamp")})
  end
  if path == "/lua/ac-suggest" then
    return enc({v.ac.suggest("LA"), v.ac.suggest_limit("la", 1), v.ac.suggest_limit("la"), v.ac.suggest("zz"),
                v.ac.suggest_limit("la", 0)})
  end
  if path == "/lua/ac-clear" then
    v.ac.clear()
    return enc({#v.ac.suggest("la"), v.ac.stats().node_count})
  end
  if path == "/lua/argerr" then
    local out = {}
    for _, f in ipairs({
      function() return v.analytics.hourly("/rec/a") end,
      function() return v.analytics.top_routes("ten") end,
      function() return v.profiler.time("/p", "not a function") end,
      function() return v.profiler.record("/p", 1.5) end,
      function() return v.ac.suggest_limit("la", {}) end,
      function() return v.ac.add(nil) end,
    }) do
      local ok, e = pcall(f)
      out[#out + 1] = tostring(ok) .. ":" .. e
    end
    return enc(out)
  end
  if path == "/lua/argerr-raised" then return v.ac.suggest(42 > 1) end
  return "path=" .. path
end
'''


def engines_server(velkora, tmp_path_factory=None):
    return velkora(
        conf={"ac_enabled": 1, "ac_size_mb": 1, "analytics_enabled": 1, "analytics_mmap_file": "analytics.bin",
              "analytics_mmap_size_mb": 2, "profiler_enabled": 1, "profiler_sampling": 100},
        extra_conf="analytics_watch = /rec/* full\n",
        files={"orrin/main.lua": ENGINES_APP})


def lua_json(srv, name):
    status, _, body = srv.get("/lua/j/" + name)
    assert status == 200, body
    return json.loads(body)


def admin_doc(srv, path):
    status, _, body = srv.admin("GET", path)
    assert status == 200, (path, body)
    return json.loads(body)


def test_analytics_table_against_the_server(velkora):
    srv = engines_server(velkora)
    assert srv.get("/lua/an-record")[2] == b"ok"
    stats = lua_json(srv, "an_stats")
    assert stats == admin_doc(srv, "/analytics/stats")
    assert stats["total_events"] == 4 and stats["total"] == 2
    rows = {r["name"]: r for r in stats["routes"]}
    assert set(rows) == {"/rec/a", "/rec/b"}
    assert (rows["/rec/a"]["requests"], rows["/rec/a"]["errors_4xx"], rows["/rec/a"]["avg_time_ms"]) == (2, 1, 1.5)
    assert (rows["/rec/b"]["errors_5xx"], rows["/rec/b"]["avg_time_ms"]) == (1, 5.0)
    assert lua_json(srv, "an_top1") == admin_doc(srv, "/analytics/top-routes?limit=1")
    slow = lua_json(srv, "an_slow")
    assert slow == admin_doc(srv, "/analytics/slow-routes") and [r["name"] for r in slow["routes"]] == ["/rec/b", "/rec/a"]
    assert lua_json(srv, "an_errors") == admin_doc(srv, "/analytics/error-routes")
    hourly = lua_json(srv, "an_hourly")
    assert hourly == admin_doc(srv, "/analytics/hourly?route=/rec/a")
    assert (hourly["total_hours"], hourly["hours"][0]["cache_hits"], hourly["hours"][0]["cache_misses"]) == (1, 1, 1)
    # cleanup(1) finds nothing a day old, 0 days is refused (-1); clear_all returns nothing.
    assert json.loads(srv.get("/lua/an-cleanup")[2]) == [0, -1, 0]
    after = admin_doc(srv, "/analytics/stats")
    assert (after["total_events"], after["routes"]) == (0, [])


def test_profiler_table_against_the_server(velkora):
    srv = engines_server(velkora)
    assert srv.get("/lua/pr-record")[2] == b"timed"
    status, _, body = srv.get("/lua/pr-fail")
    assert status == 500 and json.loads(body)["error"].endswith("inside the timed block")

    def route(doc, name):
        return next(r for r in doc["routes"] if r["route"] == name)
    admin = admin_doc(srv, "/performance")
    lua = lua_json(srv, "pr_report")
    for name in ("/prof/x", "/prof/t", "/prof/err"):
        a, l = route(admin, name), route(lua, name)
        # The CPU share moves with time; everything else is the same sample set.
        a.pop("cpu_usage_percent"), l.pop("cpu_usage_percent")
        assert a == l, name
    x, t = route(admin, "/prof/x"), route(admin, "/prof/t")
    assert (x["total_requests"], x["avg_cpu_us"], x["cache_hits"], x["cache_misses"]) == (2, 2000, 1, 1)
    # The block spins 20 ms of process CPU (os.clock); this thread's own share can be a little less
    # when other server threads run at the same moment, so only its order of magnitude is fixed.
    assert t["total_requests"] == 1 and 10000 <= t["avg_cpu_us"] < 2000000 and t["cache_misses"] == 1
    assert route(admin, "/prof/err")["total_requests"] == 1
    recs = lua_json(srv, "pr_recs")
    assert recs["total"] == len(recs["recommendations"]) >= 3
    admin_recs = {r["route"]: r for r in admin_doc(srv, "/performance/recommendations")["recommendations"]}
    for r in recs["recommendations"]:
        if r["route"].startswith("/prof/"):
            assert r == admin_recs[r["route"]]
    lua_json(srv, "pr_state")  # makes its own path a known route first
    state = lua_json(srv, "pr_state")
    admin = admin_doc(srv, "/performance")
    assert state == {"enabled": True, "sampling_rate": 100, "route_count": admin["total_routes"]}


def test_autocomplete_table_against_the_server(velkora):
    srv = engines_server(velkora)
    # Laptop and laptop are one word; a one-byte word is refused; delete is not supported.
    assert json.loads(srv.get("/lua/ac-add")[2]) == [True, True, True, False, False]
    _, _, body = srv.admin("GET", "/ac/suggest?prefix=la")
    assert json.loads(body) == {"suggestions": ["laptop", "lamp"], "total": 2}
    status, _, _ = srv.admin("POST", "/ac/add", body=b'{"word":"lap"}')
    assert status == 200
    # Prefixes are lower-cased; the default limits are 20 and 10; limit 0 asks for nothing.
    # Depth first: "lap" lies on the way to "laptop", so it comes before it.
    assert json.loads(srv.get("/lua/ac-suggest")[2]) == [["lap", "laptop", "lamp"], ["lap"],
                                                         ["lap", "laptop", "lamp"], [], []]
    assert lua_json(srv, "ac_stats") == admin_doc(srv, "/ac/stats")
    assert json.loads(srv.get("/lua/ac-clear")[2]) == [0, 1]
    assert json.loads(srv.admin("GET", "/ac/suggest?prefix=la")[2])["total"] == 0


def test_engine_tables_argument_errors(velkora):
    srv = engines_server(velkora)
    got = json.loads(srv.get("/lua/argerr")[2])
    want = [
        "bad argument #2 to 'hourly' (string expected, got no value)",
        "bad argument #1 to 'top_routes' (number expected, got string)",
        "bad argument #2 to 'time' (function expected, got string)",
        "bad argument #2 to 'record' (number has no integer representation)",
        "bad argument #2 to 'suggest_limit' (number expected, got table)",
        "bad argument #1 to 'add' (string expected, got nil)",
    ]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.startswith("false:") and g.endswith(w), (g, w)
    status, _, body = srv.get("/lua/argerr-raised")
    assert status == 500 and "bad argument #1 to 'suggest' (string expected, got boolean)" in json.loads(body)["error"]
    assert srv.get("/lua/j/ac_stats")[0] == 200
