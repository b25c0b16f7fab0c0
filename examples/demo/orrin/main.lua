-- Demo application for Velkora's Lua handlers. Velkora runs this file once per worker thread and
-- calls handle_request(path, method, raw_request) for "/lua/" paths and "lua" rules.
--   curl http://127.0.0.1:8080/lua/hello
--   curl http://127.0.0.1:8080/lua/page
--   curl -X POST --data 'x=1' http://127.0.0.1:8080/lua/echo
-- Edit and save (with lua_watch = 1), or send SIGHUP, to reload every worker's copy.
local v = velkora

local function answer(status, reason, ctype, body)
  return string.format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
    status, reason, ctype, #body, body)
end

local function json_string(s)
  return '"' .. s:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
end

local routes = {}

-- A JSON answer: any result that does not begin with "HTTP/1.1" goes out as application/json.
routes["/lua/hello"] = function()
  return '{"hello":"world","reloaded":' .. tostring(__VELKORA_BOOTSTRAPPED__) .. '}'
end

-- A page: a complete answer with its own status line and head.
routes["/lua/page"] = function()
  local c = v.config.get()
  return answer(200, "OK", "text/html; charset=utf-8",
    "<h1>Velkora demo</h1><p>port " .. c.port .. ", cache entries " .. v.cache.count() .. "</p>")
end

-- The response cache: the first call computes and stores the page under its own request path, so
-- later GETs of /lua/cached are answered by the cache before Lua runs (until the ttl ends).
routes["/lua/cached"] = function()
  local body = "<p>computed at " .. os.date("!%H:%M:%S") .. "</p>"
  v.cache.set("/lua/cached", body, 30, "text/html")
  return answer(200, "OK", "text/html", body)
end

routes["/lua/echo"] = function(method, raw)
  local first = raw:match("^[^\r\n]*") or ""
  return '{"method":' .. json_string(method) .. ',"request_line":' .. json_string(first) ..
         ',"bytes":' .. #raw .. '}'
end

-- Engine reports. With analytics off its stats are an empty table, so the count reads 0.
routes["/lua/stats"] = function()
  local s = v.stats.all()
  local a = v.analytics.stats()
  local p = v.profiler.state()
  return string.format('{"requests":%d,"hit_rate":%.1f,"analytics_events":%d,"profiler":%s,"profiled_routes":%d}',
    s.total_requests, s.hit_rate, a.total_events or 0, tostring(p.enabled), p.route_count)
end

-- Auto-complete over the loaded products, timed by the profiler under its own name.
--   curl 'http://127.0.0.1:8080/lua/suggest?q=lap'
routes["/lua/suggest"] = function(method, raw)
  local q = raw:match("^%S+ [^?]*%?q=([%w]*)") or ""
  local words = v.profiler.time("lua:suggest", function() return v.ac.suggest_limit(q, 5) end)
  for i, w in ipairs(words) do words[i] = json_string(w) end
  return '{"q":' .. json_string(q) .. ',"suggestions":[' .. table.concat(words, ",") .. ']}'
end

function handle_request(path, method, raw)
  local route = routes[path:match("^[^?]*")]
  if route then return route(method, raw) end
  return answer(404, "Not Found", "application/json", '{"error":"no such page"}')
end
