"""The graph store over real sockets: admin and public routes with exact answers, the segment read
by another process through its layout, the mapped file across a SIGKILL, large and bad imports."""
import ctypes
import json
import os
import signal
import struct

from helpers import error_answer, raw_request, wait_port

ADMIN = "/__cv_admin__"
KEY_BASE = 0x5A000000


def graph_conf(srv_port_hint=0, **extra):
    conf = {"graph_enabled": 1, "graph_max_nodes": 1000, "graph_max_edges": 4000, "graph_data_pool_mb": 4,
            "client_timeout_ms": 3000}
    conf.update(extra)
    return conf


def start(velkora, **extra):
    # The key must differ per instance: the conftest gives ports, so derive it from a fresh port.
    from helpers import free_port
    key = KEY_BASE + free_port()
    srv = velkora(conf=graph_conf(graph_shm_key=hex(key), **extra))
    srv.graph_key = key
    return srv


def admin_raw(srv, method, path, body=b"", headers=None, shutdown_write=False):
    if isinstance(body, str):
        body = body.encode()
    h = {"Host": f"127.0.0.1:{srv.admin_port}"}
    h.update(headers or {})
    if body and not any(k.lower() == "content-length" for k in h):
        h["Content-Length"] = str(len(body))
    head = f"{method} {ADMIN}{path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n"
    return raw_request(srv.admin_port, head.encode() + body, shutdown_write=shutdown_write)


def plain_json(body):
    """The admin's plain JSON form: no Content-Length."""
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body


def counted_json(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def pub(srv, target):
    return raw_request(srv.port, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())


def load_sample(srv):
    for nid, props in [("alice", {"type": "user", "city": "Paris", "age": 30}),
                       ("bob", {"type": "user", "city": "Lyon", "age": 25}),
                       ("carol", {"type": "admin", "city": "Paris", "age": 41}),
                       ("dave", None)]:
        body = {"id": nid} if props is None else {"id": nid, "properties": props}
        assert admin_raw(srv, "POST", "/graph/node", json.dumps(body)) == plain_json(
            b'{"status":"ok","id":"%s"}' % nid.encode())
    for a, b, rel in [("alice", "bob", "knows"), ("alice", "carol", "knows"), ("bob", "carol", "likes"),
                      ("carol", "dave", "manages")]:
        assert admin_raw(srv, "POST", "/graph/edge", json.dumps({"from": a, "to": b, "relation": rel})) == plain_json(
            b'{"status":"ok","from":"%s","to":"%s","relation":"%s"}' % (a.encode(), b.encode(), rel.encode()))


def test_admin_routes_exact_answers(velkora):
    srv = start(velkora)
    assert admin_raw(srv, "GET", "/graph/stats") == plain_json(b'{"nodes":0,"edges":0,"data_pool_used":1}\n')
    assert admin_raw(srv, "GET", "/graph/export") == counted_json(b'{"nodes":[],"edges":[]}')
    load_sample(srv)
    alice = b'{ "type": "user", "city": "Paris", "age": 30 }'
    assert admin_raw(srv, "GET", "/graph/node?id=alice") == plain_json(b'{"id":"alice","properties":%s}\n' % alice)
    assert admin_raw(srv, "GET", "/graph/node?id=dave") == plain_json(b'{"id":"dave","properties":{}}\n')
    assert admin_raw(srv, "GET", "/graph/edges?id=alice") == plain_json(
        b'{"id":"alice","edges":[{"from":"alice","to":"carol","relation":"knows"},'
        b'{"from":"alice","to":"bob","relation":"knows"}],"total":2}\n')
    assert admin_raw(srv, "GET", "/graph/edges?id=carol&direction=1") == plain_json(
        b'{"id":"carol","edges":[{"from":"bob","to":"carol","relation":"likes"},'
        b'{"from":"alice","to":"carol","relation":"knows"}],"total":2}\n')
    assert admin_raw(srv, "GET", "/graph/edges?id=nobody") == plain_json(b'{"id":"nobody","edges":[],"total":0}\n')
    stats = admin_raw(srv, "GET", "/graph/stats")
    assert stats.startswith(plain_json(b'{"nodes":4,"edges":4,"data_pool_used":'))
    export = json.loads(admin_raw(srv, "GET", "/graph/export").split(b"\r\n\r\n", 1)[1])
    assert [n["id"] for n in export["nodes"]] == ["alice", "bob", "carol", "dave"]
    assert export["edges"][3] == {"from": "carol", "to": "dave", "relation": "manages", "properties": {}}

    errors = [
        ("GET", "/graph/node", b"", 400, "Missing id parameter"),
        ("GET", "/graph/node?id=nobody", b"", 404, "Node not found"),
        ("GET", "/graph/edges", b"", 400, "Missing id parameter"),
        ("POST", "/graph/node", b"{bad", 400, "Invalid JSON"),
        ("POST", "/graph/node", b'{"name":"x"}', 400, "Missing id"),
        ("POST", "/graph/node", b'{"id":7}', 400, "Missing id"),
        ("POST", "/graph/node", b'{"id":"alice"}', 500, "Failed to add node"),
        ("POST", "/graph/node", b'{"id":"deep","properties":' + b"[" * 10000 + b"]" * 10000 + b"}", 400,
         "Invalid JSON"),
        ("POST", "/graph/edge", b'{"from":"alice","to":"bob"}', 400, "Missing from, to, or relation"),
        ("POST", "/graph/edge", b'{"from":"zed","to":"bob","relation":"r"}', 404, "From node not found"),
        ("POST", "/graph/edge", b'{"from":"bob","to":"zed","relation":"r"}', 404, "To node not found"),
    ]
    for method, path, body, code, text in errors:
        assert admin_raw(srv, method, path, body) == error_answer(code, text), (path, body[:40])
    # The store is as it was.
    assert admin_raw(srv, "GET", "/graph/stats") == stats
    assert admin_raw(srv, "DELETE", "/graph/clear") == plain_json(b'{"status":"ok"}')
    assert admin_raw(srv, "GET", "/graph/stats") == plain_json(b'{"nodes":0,"edges":0,"data_pool_used":1}\n')


def test_escaping_and_long_ids(velkora):
    srv = start(velkora)
    odd = 'q"uo\\te\x01'
    assert admin_raw(srv, "POST", "/graph/node", json.dumps({"id": odd})) == plain_json(
        b'{"status":"ok","id":"q\\"uo\\\\te\\u0001"}')
    long_id = "L" * 70
    assert admin_raw(srv, "POST", "/graph/node", json.dumps({"id": long_id, "properties": [1]})).startswith(
        b"HTTP/1.1 200")
    assert admin_raw(srv, "POST", "/graph/edge", json.dumps({"from": odd, "to": long_id, "relation": "r\"" * 20}))[
        :12] == b"HTTP/1.1 200"
    body = pub(srv, "/api/graph/node?id=" + "L" * 63).split(b"\r\n\r\n", 1)[1]
    assert json.loads(body) == {"id": "L" * 63, "properties": [1]}
    export = json.loads(admin_raw(srv, "GET", "/graph/export").split(b"\r\n\r\n", 1)[1])
    assert export["nodes"][0]["id"] == odd
    assert export["edges"] == [{"from": odd, "to": "L" * 63, "relation": ("r\"" * 20)[:31], "properties": {}}]


def test_public_routes(velkora):
    srv = start(velkora)
    assert pub(srv, "/api/graph/query") == counted_json(b'{"results":[],"total":0,"limit":100,"offset":0}\n')
    load_sample(srv)
    alice = b'{ "type": "user", "city": "Paris", "age": 30 }'
    carol = b'{ "type": "admin", "city": "Paris", "age": 41 }'
    assert pub(srv, "/api/graph/query?filter=city:Paris&sort=age&sort_dir=desc") == counted_json(
        b'{"results":[{"id":"node_2","properties":%s},{"id":"node_0","properties":%s}],'
        b'"total":2,"limit":100,"offset":0}\n' % (carol, alice))
    assert pub(srv, "/api/graph/query?type=user&limit=1&offset=1").endswith(
        b'"total":2,"limit":1,"offset":1}\n')
    assert pub(srv, "/api/graph/nodes?uid=bob&id=alice") == counted_json(b'{"id":"alice","properties":%s}' % alice)
    assert pub(srv, "/api/graph/edges?id=carol") == counted_json(
        b'{"id":"carol","edges":[{"from":"carol","to":"dave","relation":"manages"}],"total":1}\n')
    assert pub(srv, "/api/graph/stats").startswith(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
    assert pub(srv, "/api/graph/neighborhood?id=alice&depth=2") == counted_json(
        b'{"id":"alice","depth":2,"nodes":[{"id":"carol","depth":1},{"id":"bob","depth":1},'
        b'{"id":"dave","depth":2}],"total":3}\n')
    assert pub(srv, "/api/graph/neighborhood?id=dave&depth=9&direction=1&limit=1") == counted_json(
        b'{"id":"dave","depth":6,"nodes":[{"id":"carol","depth":1}],"total":3}\n')
    assert pub(srv, "/api/graph/path?from=alice&to=dave") == counted_json(
        b'{"from":"alice","to":"dave","length":2,"path":["alice","carol","dave"]}\n')
    assert pub(srv, "/api/graph/path?from=dave&to=alice") == counted_json(
        b'{"from":"dave","to":"alice","length":-1,"path":[]}\n')
    assert pub(srv, "/api/graph/path?from=dave&to=bob&direction=2") == counted_json(
        b'{"from":"dave","to":"bob","length":2,"path":["dave","carol","bob"]}\n')
    assert pub(srv, "/api/graph/path?from=bob&to=bob") == counted_json(
        b'{"from":"bob","to":"bob","length":0,"path":["bob"]}\n')
    for target, code, text in [("/api/graph/node", 400, "Missing id parameter"),
                               ("/api/graph/node?id=zed", 404, "Node not found"),
                               ("/api/graph/nowhere", 404, "Graph endpoint not found"),
                               ("/api/graph/neighborhood?depth=2", 400, "Missing id parameter"),
                               ("/api/graph/neighborhood?id=zed", 404, "Node not found"),
                               ("/api/graph/path?from=alice", 400, "Missing from or to parameter"),
                               ("/api/graph/path?from=alice&to=zed", 404, "Node not found")]:
        assert pub(srv, target) == error_answer(code, text), target


def test_another_process_reads_the_segment(velkora):
    srv = start(velkora)
    load_sample(srv)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    libc.shmdt.argtypes = [ctypes.c_void_p]
    shm_id = libc.shmget(ctypes.c_int32(srv.graph_key - (1 << 32) if srv.graph_key >= 1 << 31 else srv.graph_key),
                         0, 0)
    assert shm_id >= 0
    base = libc.shmat(shm_id, None, 0o10000)  # SHM_RDONLY
    assert base not in (None, ctypes.c_void_p(-1).value)
    try:
        head = ctypes.string_at(base, 720)
        (magic, version, nodes, edges, max_nodes, max_edges, pool_off, pool_used, pool_size, hash_off, node_off,
         edge_off) = struct.unpack_from("<4s11I", head)
        assert (magic, version, nodes, edges, max_nodes, max_edges) == (b"PARG", 1, 4, 4, 1000, 4000)
        assert (hash_off, node_off, edge_off) == (720, 1049296, 1049296 + 112 * 1000)
        assert pool_off == edge_off + 64 * 4000 and pool_size == 4 << 20

        def node(i):
            rec = ctypes.string_at(base + node_off + 112 * i, 112)
            data_off, data_len, first_out, out_count = struct.unpack_from("<4I", rec, 4)
            text = ctypes.string_at(base + pool_off + data_off, data_len) if data_off else None
            return rec[48:].split(b"\0")[0].decode(), text, first_out, out_count

        def edge(i):
            rec = ctypes.string_at(base + edge_off + 64 * i, 64)
            frm, to, _, _, next_out, _ = struct.unpack_from("<6I", rec)
            return frm, to, rec[24:56].split(b"\0")[0].decode(), next_out

        assert [node(i)[0] for i in range(nodes)] == ["alice", "bob", "carol", "dave"]
        assert json.loads(node(0)[1]) == {"type": "user", "city": "Paris", "age": 30}
        # alice's outgoing list, newest first, through the links.
        _, _, e, count = node(0)
        seen = []
        for _ in range(count):
            frm, to, rel, e = edge(e)
            seen.append((node(frm)[0], node(to)[0], rel))
        assert seen == [("alice", "carol", "knows"), ("alice", "bob", "knows")]
        assert e == 0xFFFFFFFF
        # The hash slot of "bob" (djb2 over signed bytes) names node 1.
        h = 5381
        for b in b"bob":
            h = (h * 33 + (b - 256 if b > 127 else b)) & 0xFFFFFFFF
        assert struct.unpack_from("<I", ctypes.string_at(base + hash_off + 4 * (h & 0x3FFFF), 4))[0] == 1
    finally:
        libc.shmdt(ctypes.c_void_p(base))


def test_mapped_file_survives_sigkill(velkora, tmp_path):
    path = tmp_path / "graph.bin"
    conf = dict(graph_use_mmap=1, graph_mmap_file=str(path))
    srv = start(velkora, **conf)
    load_sample(srv)
    export = admin_raw(srv, "GET", "/graph/export")
    os.killpg(srv.proc.pid, signal.SIGKILL)
    srv.proc.wait()
    again = velkora(conf=graph_conf(**conf))
    assert admin_raw(again, "GET", "/graph/export") == export
    assert "Graph reopened (MMAP)" in again.output()
    assert admin_raw(again, "POST", "/graph/node", b'{"id":"erin"}') == plain_json(b'{"status":"ok","id":"erin"}')
    again.stop()
    # A file that does not validate is kept aside and the graph starts empty.
    path.write_bytes(b"garbage" * 1000)
    third = velkora(conf=graph_conf(**conf))
    assert admin_raw(third, "GET", "/graph/stats") == plain_json(b'{"nodes":0,"edges":0,"data_pool_used":1}\n')
    assert (tmp_path / "graph.bin.bak").read_bytes() == b"garbage" * 1000


def test_imports(velkora):
    srv = start(velkora, graph_max_nodes=5000)
    nodes = [{"id": f"n{i}", "pad": "x" * 40, "i": i} for i in range(3000)]
    edges = [{"from": f"n{i}", "to": f"n{(i * 7) % 3000}", "relation": "r", "properties": {"w": i}}
             for i in range(2000)]
    doc = json.dumps({"nodes": nodes, "edges": edges}).encode()
    assert len(doc) > 64 * 1024
    assert admin_raw(srv, "POST", "/graph/import", doc) == plain_json(b'{"status":"ok"}')
    assert admin_raw(srv, "GET", "/graph/stats").startswith(plain_json(b'{"nodes":3000,"edges":2000,'))
    assert "Imported 3000/3000 nodes" in srv.output() and "Imported 2000/2000 edges" in srv.output()
    # The exported document imports to the same export.
    export = admin_raw(srv, "GET", "/graph/export").split(b"\r\n\r\n", 1)[1]
    assert admin_raw(srv, "POST", "/graph/import", export) == plain_json(b'{"status":"ok"}')
    assert admin_raw(srv, "GET", "/graph/export").split(b"\r\n\r\n", 1)[1] == export
    before = admin_raw(srv, "GET", "/graph/stats")

    bad = [
        ({"Content-Length": "0"}, b"", 400, "No content length"),
        ({}, b'{"edges":[]}', 500, "Failed to import graph"),
        ({}, b'[{"name":"no id"}]', 500, "Failed to import graph"),
        ({}, b"not json", 500, "Failed to import graph"),
    ]
    for headers, body, code, text in bad:
        assert admin_raw(srv, "POST", "/graph/import", body, headers) == error_answer(code, text), (headers, body)
    # 10 GB announced: refused before anything is allocated, whether the client stops or keeps sending.
    assert admin_raw(srv, "POST", "/graph/import", b"[" * 100, {"Content-Length": "10000000000"},
                     shutdown_write=True) == error_answer(413, "Payload Too Large")
    assert admin_raw(srv, "POST", "/graph/import", b"[" * 70000, {"Content-Length": "10000000000"}) == error_answer(
        413, "Payload Too Large")
    # A Content-Length larger than what arrives: the rest is waited for within the client time-out.
    assert admin_raw(srv, "POST", "/graph/import", b'[{"id":"x"}]', {"Content-Length": "500"},
                     shutdown_write=True) == error_answer(400, "Incomplete body")
    # … and past the 64 KiB the admin server reads, the endpoint's own read gives up at its deadline.
    assert admin_raw(srv, "POST", "/graph/import", b" " * 70000, {"Content-Length": "200000"}) == error_answer(
        400, "Incomplete body")
    assert admin_raw(srv, "GET", "/graph/stats") == before
    # A duplicate id in the document is skipped, and counted as not imported.
    assert admin_raw(srv, "POST", "/graph/import", b'[{"id":"a"},{"id":"a"},{"id":"b"}]') == plain_json(
        b'{"status":"ok"}')
    assert "Imported 2/3 nodes" in srv.output()
    assert wait_port(srv.port)


# velkora.graph from a Lua handler: /lua/g/<step> answers the Lua values of one step as JSON, and the
# admin and public routes must see what the handler stored.
GRAPH_APP = r'''
local g = velkora.graph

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

local steps = {
  build = function()
    return {g.add_node("a", '{"age": 30, "tags": ["x"]}'), g.add_node("b"), g.add_node("a"), g.add_node("c", "{bad"),
            g.add_edge("a", "b", "knows"), g.add_edge("a", "zed", "x"), g.add_edge("b", "a", "likes", '{"w": 2}'),
            g.add_edge("a", "b", "r", "not json")}
  end,
  read = function()
    return {node = g.get_node("a"), bare = g.get_node("b"), missing = g.get_node("zed") == nil,
            out = g.get_edges("a"), inc = g.get_edges("a", 1), none = g.get_edges("zed"), stats = g.stats()}
  end,
  export = function() return g.export() end,
  clear = function() g.clear() return g.stats() end,
  argerr = function()
    local out = {}
    for _, f in ipairs({function() return g.add_node() end, function() return g.add_edge("a", "b") end,
                        function() return g.get_edges("a", "out") end, function() return g.import({}) end}) do
      out[#out + 1] = (pcall(f))
    end
    return out
  end,
}

function handle_request(path, method, body)
  local name = path:match("^/lua/g/(%w+)$")
  -- A POST handler gets the whole raw request: the document is what follows the head.
  if name == "import" then return enc({g.import(body:match("\r\n\r\n(.*)$")), g.import("not json"), g.import('{"edges":[]}'), g.stats()}) end
  if steps[name] then return enc(steps[name]()) end
  return "unknown " .. path
end
'''


def test_lua_graph_table_against_the_server(velkora):
    from helpers import free_port
    key = KEY_BASE + free_port()
    srv = velkora(conf=graph_conf(graph_shm_key=hex(key)), files={"orrin/main.lua": GRAPH_APP})

    def step(name, body=None):
        if body is None:
            status, _, out = srv.get("/lua/g/" + name)
        else:
            req = (f"POST /lua/g/{name} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
            head, out = raw_request(srv.port, req).split(b"\r\n\r\n", 1)
            status = int(head.split()[1])
        assert status == 200, out
        return json.loads(out)

    # Repeated id, bad properties text, unknown endpoint: refused, the rest stored.
    assert step("build") == [True, True, False, False, True, False, True, False]
    got = step("read")
    assert got["node"] == {"age": 30, "tags": ["x"]} and got["missing"] is True
    assert got["bare"] == []  # stored as "{}": an empty table
    assert got["out"] == [{"from": "a", "to": "b", "relation": "knows"}]
    assert got["inc"] == [{"from": "b", "to": "a", "relation": "likes"}]
    assert got["none"] == []
    assert got["stats"]["nodes"] == 2 and got["stats"]["edges"] == 2
    # The same store the admin and public routes read.
    admin = json.loads(admin_raw(srv, "GET", "/graph/stats").split(b"\r\n\r\n", 1)[1])
    assert admin == got["stats"]
    assert json.loads(pub(srv, "/api/graph/node?id=a").split(b"\r\n\r\n", 1)[1]) == {
        "id": "a", "properties": {"age": 30, "tags": ["x"]}}
    exported = step("export")
    assert [n["id"] for n in exported["nodes"]] == ["a", "b"]
    assert [(e["from"], e["to"], e["relation"]) for e in exported["edges"]] == [("a", "b", "knows"), ("b", "a", "likes")]
    assert exported["edges"][1]["properties"] == {"w": 2}

    # import(text) replaces the graph; a document that fails leaves it as it was.
    doc = json.dumps({"nodes": [{"id": "x", "k": 1}, {"id": "y"}, {"id": "x"}],
                      "edges": [{"from": "x", "to": "y", "relation": "r"}]}).encode()
    ok, bad, no_nodes, stats = step("import", doc)
    assert (ok, bad, no_nodes) == (True, False, False)
    assert (stats["nodes"], stats["edges"]) == (2, 1)
    assert json.loads(admin_raw(srv, "GET", "/graph/edges?id=y&direction=1").split(b"\r\n\r\n", 1)[1])["edges"] == [
        {"from": "x", "to": "y", "relation": "r"}]
    assert step("argerr") == [False, False, False, False]
    cleared = step("clear")
    assert (cleared["nodes"], cleared["edges"]) == (0, 0)
    assert admin_raw(srv, "GET", "/graph/stats") == plain_json(b'{"nodes":0,"edges":0,"data_pool_used":1}\n')


def test_deletes_keep_lookups_lists_and_the_mapped_file(velkora, tmp_path):
    conf = dict(graph_use_mmap=1, graph_mmap_file=str(tmp_path / "graph.bin"))
    srv = start(velkora, **conf)
    load_sample(srv)
    admin_raw(srv, "POST", "/graph/edge", b'{"from":"bob","to":"bob","relation":"self"}')
    # Errors first: nothing changes.
    for path, code, text in [("/graph/node", 400, "Missing id parameter"),
                             ("/graph/node?id=zed", 404, "Node not found"),
                             ("/graph/edge?from=alice", 400, "Missing from or to parameter"),
                             ("/graph/edge?from=zed&to=bob", 404, "From node not found"),
                             ("/graph/edge?from=bob&to=alice", 404, "Edge not found"),
                             ("/graph/edge?from=alice&to=bob&relation=likes", 404, "Edge not found")]:
        assert admin_raw(srv, "DELETE", path) == error_answer(code, text), path
    assert admin_raw(srv, "DELETE", "/graph/edge?from=alice&to=bob&relation=knows") == counted_json(
        b'{"status":"ok","removed":1}\n')
    assert pub(srv, "/api/graph/edges?id=alice") == counted_json(
        b'{"id":"alice","edges":[{"from":"alice","to":"carol","relation":"knows"}],"total":1}\n')
    # bob: in-edge gone above; out "likes" to carol and the self-loop go with him.
    assert admin_raw(srv, "DELETE", "/graph/node?id=bob") == counted_json(
        b'{"status":"ok","id":"bob","edges_removed":2}\n')
    assert pub(srv, "/api/graph/node?id=bob") == error_answer(404, "Node not found")
    assert pub(srv, "/api/graph/edges?id=carol&direction=1") == counted_json(
        b'{"id":"carol","edges":[{"from":"alice","to":"carol","relation":"knows"}],"total":1}\n')
    assert pub(srv, "/api/graph/neighborhood?id=alice&depth=3") == counted_json(
        b'{"id":"alice","depth":3,"nodes":[{"id":"carol","depth":1},{"id":"dave","depth":2}],"total":2}\n')
    assert b'"id":"bob"' not in pub(srv, "/api/graph/query")
    stats = plain_json(b'{"nodes":3,"edges":2,')
    assert admin_raw(srv, "GET", "/graph/stats").startswith(stats)
    # The id can be added again; the export lists live records only.
    assert admin_raw(srv, "POST", "/graph/node", b'{"id":"bob"}') == plain_json(b'{"status":"ok","id":"bob"}')
    admin_raw(srv, "DELETE", "/graph/node?id=bob")
    export = admin_raw(srv, "GET", "/graph/export")
    assert json.loads(export.split(b"\r\n\r\n", 1)[1]) == {
        "nodes": [{"id": "alice", "properties": {"type": "user", "city": "Paris", "age": 30}},
                  {"id": "carol", "properties": {"type": "admin", "city": "Paris", "age": 41}},
                  {"id": "dave", "properties": {}}],
        "edges": [{"from": "alice", "to": "carol", "relation": "knows", "properties": {}},
                  {"from": "carol", "to": "dave", "relation": "manages", "properties": {}}]}
    # Acknowledged deletes survive a SIGKILL of the mapped-file variant.
    os.killpg(srv.proc.pid, signal.SIGKILL)
    srv.proc.wait()
    again = velkora(conf=graph_conf(**conf))
    assert "Graph reopened (MMAP)" in again.output()
    assert admin_raw(again, "GET", "/graph/export") == export
    assert admin_raw(again, "GET", "/graph/stats").startswith(stats)


def test_import_beyond_capacity_is_not_a_success(velkora):
    srv = start(velkora, graph_max_nodes=10000, graph_max_edges=20000, graph_data_pool_mb=8)
    nodes = [{"id": f"n{i}"} for i in range(15000)]
    edges = [{"from": "n1", "to": "n2", "relation": "r"}, {"from": "n1", "to": "n14999", "relation": "r"}]
    out = admin_raw(srv, "POST", "/graph/import", json.dumps({"nodes": nodes, "edges": edges}))
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 507 ")
    assert json.loads(body) == {"status": "incomplete", "loaded": 10001, "skipped": 0, "failed": 5001,
                                "nodes": {"found": 15000, "loaded": 10000, "skipped": 0, "failed": 5000},
                                "edges": {"found": 2, "loaded": 1, "skipped": 0, "failed": 1}}
    # Edges naming nodes that are not in the document: 422, the rest stored.
    out = admin_raw(srv, "POST", "/graph/import",
                    b'{"nodes":[{"id":"a"},{"id":"b"},{"x":1}],"edges":[{"from":"a","to":"b","relation":"r"},'
                    b'{"from":"a","to":"zed","relation":"r"},{"from":"a"}]}')
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 422 ")
    assert json.loads(body)["nodes"] == {"found": 3, "loaded": 2, "skipped": 1, "failed": 0}
    assert json.loads(body)["edges"] == {"found": 3, "loaded": 1, "skipped": 1, "failed": 1}


def test_query_sorts_every_match_before_paging(velkora):
    srv = start(velkora, graph_max_nodes=4000)
    doc = json.dumps([{"id": f"n{i}", "i": i} for i in range(3000)])
    assert admin_raw(srv, "POST", "/graph/import", doc) == plain_json(b'{"status":"ok"}')
    for query, want in [("sort=i&sort_dir=desc&limit=3", [2999, 2998, 2997]),
                        ("sort=i&sort_dir=desc&limit=2&offset=3", [2996, 2995]),
                        ("sort=i&limit=2&offset=1", [1, 2])]:
        body = json.loads(pub(srv, "/api/graph/query?" + query).split(b"\r\n\r\n", 1)[1])
        assert [r["properties"]["i"] for r in body["results"]] == want, query
