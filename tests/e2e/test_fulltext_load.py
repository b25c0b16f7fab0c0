"""Bulk loading, URL loads and snapshots of full-text indexes through the real binary: files of every
shape on disk, a real loopback HTTP server for URL loads, restarts and a kill -9 during a save."""
import http.server
import json
import os
import signal
import threading
import time
import uuid

import pytest

from helpers import error_answer, free_port, parse_response, raw_request

ADMIN = "/__cv_admin__"
OK_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"


def ft_server(velkora, indexes=(), files=None, **conf):
    """A server with full-text search and persistence on; `indexes` are (name, {sub: value})."""
    extra = ""
    for name, subs in indexes:
        extra += f"ft_index = {name}\n" + "".join(f"ft_index_{name}_{k} = {v}\n" for k, v in subs.items())
    base = {"ft_enabled": 1, "ft_size_mb": 256, "persistence_enabled": 1}
    base.update(conf)
    return velkora(conf=base, files=files, extra_conf=extra)


def admin_raw(srv, method, route, body=None):
    data = f"{method} {ADMIN}{route} HTTP/1.1\r\nHost: 127.0.0.1:{srv.admin_port}\r\n"
    if body is not None:
        data += f"Content-Length: {len(body)}\r\n"
    data = data.encode("latin-1") + b"\r\n" + (body or b"")
    srv.admin("GET", "/stats")  # waits for the admin listener
    return raw_request(srv.admin_port, data, timeout=300)


def post(srv, route, doc):
    body = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
    return admin_raw(srv, "POST", route, body)


def ok_form(doc):
    """The documented 200 form without a length: the JSON object and a line feed."""
    return OK_HEAD + json.dumps(doc, separators=(",", ":")).encode() + b"\n"


def search_raw(srv, index, q):
    return raw_request(srv.port, f"GET /api/search/{index}?q={q} HTTP/1.1\r\nHost: x\r\n\r\n".encode())


def ids(srv, index, q):
    status, _, body = parse_response(search_raw(srv, index, q))
    assert status == 200, body
    return sorted(r["id"] for r in json.loads(body)["results"])


def doc_count(srv, index):
    status, _, body = parse_response(admin_raw(srv, "GET", f"/ft/stats?index={index}"))
    assert status == 200, body
    return json.loads(body)["doc_count"]


def lines_of(text):
    return "".join(json.dumps(d) + "\n" for d in text)


# ---------------------------------------------------------------------------------------------
# Files


def test_load_json_reads_every_file_shape_with_ids_by_position(velkora, tmp_path):
    files = {
        "arr.json": json.dumps([{"t": "apple common"}, None, {"t": "cherry common", "n": 3}, 5,
                                {"x": 1}, {"t": "fig common"}]),
        "data.json": json.dumps({"data": [{"t": "dataword common"}, {"t": "common"}]}),
        "items.json": json.dumps({"items": [{"t": "common"}, {"t": "itemword common"}]}),
        "docs.json": json.dumps({"documents": [{"t": "docword common"}, {"t": "common"}]}),
        "lines.jsonl": '{"t":"lone common"}\n{not json}\n\n[1,2]\n{"t":"lfour common"}\n',
        "crlf.jsonl": '{"t":"cone common"}\r\n{"t":"ctwo common"}\r\n',
        "minified.jsonl": '{"t":"mone common"}{"t":"mtwo common"}{"t":"mthree common"}\n{"t":"mfour common"}',
        "norows.json": json.dumps({"rows": [{"t": "x"}]}),
        "broken.json": '[{"t": "a"},',
    }
    names = ["arr", "data", "items", "docs", "lines", "crlf", "minified", "broken", "norows", "missing", "dir"]
    srv = ft_server(velkora, indexes=[(n, {"size_mb": 2}) for n in names], files=files)
    # (index, file, ids by word, loaded, skipped (nothing to index), failed (lines that do not parse))
    cases = [("arr", "arr.json", {"apple": [1], "cherry": [3], "fig": [6]}, 3, 3, 0),
             ("data", "data.json", {"dataword": [1]}, 2, 0, 0),
             ("items", "items.json", {"itemword": [2]}, 2, 0, 0),
             ("docs", "docs.json", {"docword": [1]}, 2, 0, 0),
             ("lines", "lines.jsonl", {"lone": [1], "lfour": [3]}, 2, 1, 1),  # the bad line takes no id
             ("crlf", "crlf.jsonl", {"cone": [1], "ctwo": [2]}, 2, 0, 0),
             ("minified", "minified.jsonl", {"mone": [1], "mtwo": [2], "mthree": [3], "mfour": [4]}, 4, 0, 0)]
    for index, name, words, loaded, skipped, failed in cases:
        doc = {"index": index, "file": str(tmp_path / name)}
        counts = {"loaded": loaded, "skipped": skipped, "failed": failed}
        raw = post(srv, "/persistence/load_json", doc)
        if failed:
            status, _, body = parse_response(raw)
            assert status == 422 and json.loads(body) == {"status": "partial", **doc, **counts}, raw
        else:
            assert raw == ok_form({"status": "ok", **doc, **counts}), name
        for word, want in words.items():
            assert ids(srv, index, word) == want, (name, word)
    out = srv.output()
    assert "[LOAD_JSON] 📄 Type: JSONL\n[LOAD_JSON] 🤖 Using streaming mode (JSONL)\n" in out
    assert "[LOAD_JSON] 📄 Type: Minified JSONL\n[LOAD_JSON] 🤖 Using streaming mode (JSONL)\n" in out
    assert "[LOAD_JSON] 📄 Type: JSON Array\n[LOAD_JSON] 🤖 Using fast mode (JSON Array)\n" in out
    assert "[LOAD_JSON] ✅ Loaded 3/6 documents\n" in out
    assert "[LOAD_JSON] ✅ Loaded 4 documents\n" in out  # the minified file: four objects

    # A loaded index is not loaded again in this run: the skip is not a success.
    doc = {"index": "arr", "file": str(tmp_path / "arr.json")}
    status, _, body = parse_response(post(srv, "/persistence/load_json", doc))
    assert status == 409 and json.loads(body) == {"status": "skipped", **doc, "loaded": 0, "skipped": 6, "failed": 0}
    assert "[LOAD_JSON] ⚠️ Index 'arr' already loaded, skipping...\n" in srv.output()
    assert ids(srv, "arr", "apple") == [1]

    # Failures: unparseable, no array; a missing file and a directory are refused before the loader.
    for index, path, message in [("broken", tmp_path / "broken.json", "[LOAD_JSON] ❌ Failed to parse JSON\n"),
                                 ("norows", tmp_path / "norows.json", "[LOAD_JSON] ❌ No array found\n")]:
        before = srv.output()
        assert post(srv, "/persistence/load_json", {"index": index, "file": str(path)}) == \
            error_answer(500, "Load JSON failed"), index
        assert message in srv.output()[len(before):], index
    for index, path, answer in [("missing", tmp_path / "missing.json", error_answer(404, "File not found")),
                                ("dir", tmp_path, error_answer(400, "Not a regular file")),
                                ("arr", tmp_path / "missing.json", error_answer(404, "File not found"))]:
        assert post(srv, "/persistence/load_json", {"index": index, "file": str(path)}) == answer, index

    # Request errors.
    assert admin_raw(srv, "POST", "/persistence/load_json") == error_answer(400, "No body")
    assert post(srv, "/persistence/load_json", b"{nope") == error_answer(400, "Invalid JSON")
    assert post(srv, "/persistence/load_json", {"index": "x"}) == error_answer(400, "Missing index or file")
    assert post(srv, "/persistence/load_json", {"file": "x"}) == error_answer(400, "Missing index or file")


def test_array_above_100_mib_is_streamed_element_by_element(velkora, tmp_path):
    # Pretty-printed elements padded with non-string members: the text stays small, the file large.
    pad = "[" + ",".join(["123456789"] * 5000) + "]"
    count = 2200
    path = tmp_path / "big.json"
    with open(path, "w") as f:
        f.write("[\n")
        for i in range(count):
            f.write(('  {\n    "t": "w%dx common",\n    "pad": %s\n  }' % (i, pad)) + (",\n" if i + 1 < count else "\n"))
        f.write("]\n")
    assert path.stat().st_size > 100 * 1024 * 1024
    srv = ft_server(velkora, indexes=[("big", {"size_mb": 16})])
    doc = {"index": "big", "file": str(path)}
    assert post(srv, "/persistence/load_json", doc) == ok_form({"status": "ok", **doc, "loaded": 2200, "skipped": 0, "failed": 0})
    out = srv.output()
    assert "[LOAD_JSON] 🤖 Using streaming mode (JSON Array)\n" in out
    assert f"[LOAD_JSON] ✅ Loaded {count}/{count} documents\n" in out
    for i in (0, 1, 1234, count - 1):
        assert ids(srv, "big", f"w{i}x") == [i + 1]


# ---------------------------------------------------------------------------------------------
# URLs


class _Handler(http.server.BaseHTTPRequestHandler):
    large_lines = 0

    def log_message(self, *args):
        pass

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/data.json":
            self._send(200, json.dumps([{"t": "urlword common"}, {"t": "common"}]).encode())
        elif p == "/moved.json":
            self._send(200, json.dumps([{"t": "common"}, {"t": "movedword common"}]).encode())
        elif p == "/missing":
            # An error page that would parse as documents.
            self._send(404, json.dumps([{"t": "errorpage common"}, {"t": "common"}]).encode())
        elif p == "/redirect":
            self._send(302, b"", [("Location", "/moved.json")])
        elif p == "/to-file":
            self._send(302, b"", [("Location", "file:///etc/passwd")])
        elif p == "/large.jsonl":
            line = json.dumps({"t": "common filler " + "lorem " * 150}).encode() + b"\n"
            last = json.dumps({"t": "largelast common"}).encode() + b"\n"
            n = _Handler.large_lines
            self.send_response(200)
            self.send_header("Content-Length", str(len(line) * n + len(last)))
            self.end_headers()
            for _ in range(n // 1000):
                self.wfile.write(line * 1000)
            self.wfile.write(last)
        else:
            self._send(404, b"no")


@pytest.fixture
def web():
    port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{port}"
    server.shutdown()
    server.server_close()


def test_url_loads_through_a_private_file(velkora, web, tmp_path, monkeypatch):
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmpdir))
    _Handler.large_lines = 20000  # about 18 MiB
    # Someone planted a link at the name older builds wrote to: it must stay untouched.
    name = "sym" + uuid.uuid4().hex[:8]
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    planted = f"/tmp/corvane_{name}.json"
    os.symlink(victim, planted)
    refused = f"http://127.0.0.1:{free_port()}/data.json"
    try:
        srv = ft_server(velkora, indexes=[
            ("ok", {"url": f"{web}/data.json", "size_mb": 2}), ("notfound", {"url": f"{web}/missing", "size_mb": 2}),
            ("moved", {"url": f"{web}/redirect", "size_mb": 2}), ("tofile", {"url": f"{web}/to-file", "size_mb": 2}),
            ("refused", {"url": refused, "size_mb": 2}), ("ftp", {"url": "ftp://127.0.0.1/x.json", "size_mb": 2}),
            ("large", {"url": f"{web}/large.jsonl", "size_mb": 48}),
            (name, {"url": f"{web}/data.json", "size_mb": 2})])
        out = srv.output()
        assert ids(srv, "ok", "urlword") == [1]
        assert ids(srv, "moved", "movedword") == [2]
        assert ids(srv, "large", "largelast") == [20001]
        assert ids(srv, name, "urlword") == [1]
        assert ids(srv, "notfound", "errorpage") == []
        assert "❌ CURL error: The requested URL returned error: 404\n" in out
        errors = [line for line in out.splitlines() if line.startswith("❌ CURL error: ")]
        assert len(errors) == 4, errors  # 404, the file redirect, the refused port, ftp
        assert any("127.0.0.1 port" in e for e in errors), errors
        for index in ("notfound", "tofile", "refused", "ftp"):
            assert ids(srv, index, "common") == [], index
        assert "[LOAD_JSON] ✅ Loaded 20001 documents\n" in out
        assert os.path.islink(planted) and victim.read_text() == "precious"
        assert os.listdir(tmpdir) == []  # every download removed, failed or not
    finally:
        os.unlink(planted)


# ---------------------------------------------------------------------------------------------
# Snapshots


def test_snapshot_admin_forms_and_errors(velkora, tmp_path):
    srv = ft_server(velkora, files={"auto.jsonl": '{"t":"saved words"}\n{"t":"other words"}\n'})
    out = srv.output()
    persist = tmp_path / "persist"
    # Step 18 comes before DDoS protection.
    assert f"✓ Persistence initialized: {persist}\nPersistence initialized ({persist})\n" in out
    for sub in ("snapshots", "indexes", "data", "aof"):
        assert (persist / sub).is_dir()

    # Saving without "auto" writes the bare header; without a body (or a name) the name is "auto".
    assert admin_raw(srv, "POST", "/persistence/save") == ok_form({"status": "ok", "snapshot": "auto"})
    raw = (persist / "snapshots" / "auto.bin").read_bytes()
    assert len(raw) == 24 and raw[:8] == b"SREP\x01\x00\x00\x00" and raw[20:] == b"\0\0\0\0"
    assert post(srv, "/persistence/save", b"not json") == ok_form({"status": "ok", "snapshot": "auto"})
    assert post(srv, "/persistence/save", {"other": 1}) == ok_form({"status": "ok", "snapshot": "auto"})

    doc = {"index": "auto", "file": str(tmp_path / "auto.jsonl")}
    assert post(srv, "/persistence/load_json", doc) == ok_form({"status": "ok", **doc, "loaded": 2, "skipped": 0, "failed": 0})
    assert post(srv, "/persistence/save", {"name": 'q"x'}) == \
        OK_HEAD + b'{"status":"ok","snapshot":"q\\"x"}\n'
    assert 'q"x.bin' in os.listdir(persist / "snapshots")
    for bad in ("", ".", "..", "../escape", "a/b", "n" * 251):
        assert post(srv, "/persistence/save", {"name": bad}) == error_answer(500, "Save failed"), bad
        assert post(srv, "/persistence/load", {"name": bad}) == error_answer(500, "Load failed"), bad
    assert not (tmp_path / "escape.bin").exists()

    raw = admin_raw(srv, "GET", "/persistence/list")
    status, headers, body = parse_response(raw)
    assert raw.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
    listed = json.loads(body)["snapshots"]
    assert sorted(e["name"] for e in listed) == ["auto.bin", 'q"x.bin']
    entry = next(e for e in listed if e["name"] == 'q"x.bin')
    assert entry["size"] == (persist / "snapshots" / 'q"x.bin').stat().st_size

    # Loading adds the documents to "auto" again: each word now matches two documents.
    assert post(srv, "/persistence/load", {"name": 'q"x'}) == OK_HEAD + b'{"status":"ok","snapshot":"q\\"x"}\n'
    assert doc_count(srv, "auto") == 4
    assert ids(srv, "auto", "saved") == [1]  # two records of one doc_id: one result
    assert "✅ Imported 44 bytes of FT data\n" in srv.output()

    # Bad files: each refused with its own message.
    snaps = persist / "snapshots"
    good = (snaps / 'q"x.bin').read_bytes()
    (snaps / "magic.bin").write_bytes(b"JUNK" + good[4:])
    (snaps / "short.bin").write_bytes(good[:20])
    (snaps / "past.bin").write_bytes(good[:20] + (len(good)).to_bytes(4, "little") + good[24:])
    (snaps / "record.bin").write_bytes(good[:20] + (len(good) - 24 - 3).to_bytes(4, "little") + good[24:-3])
    for name, message in [("magic", "❌ Invalid magic number: 0x4B4E554A\n"), ("short", "❌ Snapshot header truncated"),
                          ("past", "❌ Snapshot data runs past the end of the file"),
                          ("record", "❌ Snapshot data rejected"), ("missing", "❌ Failed to open file: ")]:
        before = srv.output()
        assert post(srv, "/persistence/load", {"name": name}) == error_answer(500, "Load failed"), name
        assert message in srv.output()[len(before):], name
    assert doc_count(srv, "auto") == 5  # the bad record's file added its first document only

    assert admin_raw(srv, "POST", "/persistence/load") == error_answer(400, "No body")
    assert post(srv, "/persistence/load", b"[") == error_answer(400, "Invalid JSON")
    assert post(srv, "/persistence/load", {"name": 5}) == error_answer(400, "Missing name")
    assert admin_raw(srv, "POST", "/aof/replay") == error_answer(500, "AOF replay failed")


def test_load_json_into_an_index_that_does_not_fit(velkora, tmp_path):
    # A missing index is created at 64 MB: a 32 MB base segment has no room for it.
    srv = ft_server(velkora, files={"a.json": '[{"t":"apple"}]'}, ft_size_mb=32)
    doc = {"index": "fresh", "file": str(tmp_path / "a.json")}
    assert post(srv, "/persistence/load_json", doc) == error_answer(500, "Load JSON failed")
    assert "[LOAD_JSON] ❌ Failed to create index 'fresh'\n" in srv.output()
    assert "fresh" not in [e["name"] for e in json.loads(admin_raw(srv, "GET", "/ft/index/list").split(b"\r\n\r\n", 1)[1])["indexes"]]


def test_load_json_answers_what_did_not_reach_the_index(velkora, tmp_path):
    lines = lines_of({"t": f"word{i} shared"} for i in range(3000))
    srv = ft_server(velkora, indexes=[("small", {"size_mb": 1}), ("busy", {"size_mb": 2})],
                    files={"many.jsonl": lines, "few.jsonl": lines_of([{"t": "one"}, {"t": "two"}])})
    # Beyond capacity: a 1 MB region holds 1637 documents.
    doc = {"index": "small", "file": str(tmp_path / "many.jsonl")}
    status, _, body = parse_response(post(srv, "/persistence/load_json", doc))
    assert status == 507, body
    assert json.loads(body) == {"status": "partial", **doc, "loaded": 1637, "skipped": 0, "failed": 1363}
    assert doc_count(srv, "small") == 1637

    # A missing file into an index that holds documents, loaded in this run or not, fails.
    for index in ("small", "busy"):
        if index == "busy":
            assert post(srv, "/ft/index/add", {"index": "busy", "id": 9, "content": "present"}).startswith(
                b"HTTP/1.1 200")
        missing = {"index": index, "file": str(tmp_path / "gone.jsonl")}
        assert post(srv, "/persistence/load_json", missing) == error_answer(404, "File not found"), index

    # A file into an index that already holds documents (as after a reload with a changed file).
    doc = {"index": "busy", "file": str(tmp_path / "few.jsonl")}
    status, _, body = parse_response(post(srv, "/persistence/load_json", doc))
    assert status == 409 and json.loads(body) == {"status": "skipped", **doc, "loaded": 0, "skipped": 2, "failed": 0}
    assert "[LOAD_JSON] ⚠️ Index 'busy' already has 1 docs, skipping...\n" in srv.output()
    assert doc_count(srv, "busy") == 1


def test_persistence_disabled(velkora, tmp_path):
    srv = ft_server(velkora, files={"a.json": "[]"}, ft_size_mb=64, persistence_enabled=0)
    raw = admin_raw(srv, "GET", "/persistence/list")
    body = b'{"snapshots":[],"error":"persistence not enabled"}'
    assert raw == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    assert admin_raw(srv, "POST", "/persistence/save") == error_answer(500, "Save failed")
    assert post(srv, "/persistence/load", {"name": "x"}) == error_answer(500, "Load failed")
    assert post(srv, "/persistence/load_json", {"index": "a", "file": str(tmp_path / "a.json")}) == \
        error_answer(500, "Load JSON failed")
    assert "❌ Persistence not enabled\n" in srv.output()
    assert "[LOAD_JSON] ❌ Invalid parameters\n" in srv.output()


def test_snapshot_restart_gives_byte_identical_answers(velkora, tmp_path):
    words = ["alpha", "beta", "gamma", "delta", "omega"]
    docs = [{"t": " ".join(words[(i * k) % 5] for k in range(1, 1 + i % 7)) + f" doc{i}", "n": i}
            for i in range(1, 400)]
    files = {"auto.jsonl": lines_of(docs)}
    queries = ["alpha", "beta%20gamma", "doc17", "omega+delta", "doc399", "nothing"]
    srv = ft_server(velkora, files=files)
    doc = {"index": "auto", "file": str(tmp_path / "auto.jsonl")}
    assert post(srv, "/persistence/load_json", doc) == ok_form({"status": "ok", **doc, "loaded": 399, "skipped": 0, "failed": 0})
    before = [search_raw(srv, "auto", q) for q in queries]
    assert post(srv, "/persistence/save", {"name": "snap"}) == ok_form({"status": "ok", "snapshot": "snap"})
    assert srv.stop() == 0

    srv = ft_server(velkora)
    assert ids(srv, "auto", "alpha") == []  # shared-memory indexes start empty
    assert post(srv, "/persistence/load", {"name": "snap"}) == ok_form({"status": "ok", "snapshot": "snap"})
    assert [search_raw(srv, "auto", q) for q in queries] == before
    assert "📁 Loading snapshot: " in srv.output()


def test_kill_during_save_keeps_the_previous_snapshot(velkora, tmp_path):
    # Long texts of one word each (punctuation is not indexed): a large snapshot, a quick load.
    docs = [{"t": f"d{i} " + "." * 1440} for i in range(40000)]  # about 58 MB of text
    files = {"auto.jsonl": lines_of(docs)}
    srv = ft_server(velkora, indexes=[("auto", {"size_mb": 160})], files=files)
    doc = {"index": "auto", "file": str(tmp_path / "auto.jsonl")}
    assert post(srv, "/persistence/load_json", doc) == ok_form({"status": "ok", **doc, "loaded": 40000, "skipped": 0, "failed": 0})
    snaps = tmp_path / "persist" / "snapshots"
    assert post(srv, "/persistence/save", {"name": "snap"}) == ok_form({"status": "ok", "snapshot": "snap"})
    old = (snaps / "snap.bin").read_bytes()
    assert len(old) > 50 * 1024 * 1024

    # Another save of the same name, killed while its temporary file is being written.
    replies = []
    saver = threading.Thread(target=lambda: replies.append(
        post(srv, "/persistence/save", {"name": "snap"})), daemon=True)
    saver.start()
    caught = False
    deadline = time.time() + 120
    while time.time() < deadline and saver.is_alive():
        if any(n.startswith(".save-") for n in os.listdir(snaps)):
            os.kill(srv.proc.pid, signal.SIGKILL)
            caught = True
            break
    saver.join(timeout=60)
    srv.proc.wait(timeout=30)
    if not caught:
        pytest.skip("the save finished before it could be interrupted")
    now = (snaps / "snap.bin").read_bytes()
    if any(n.startswith(".save-") for n in os.listdir(snaps)):
        assert now == old  # killed before the rename: the old file as it was
    else:
        assert now[24:] == old[24:]  # killed just after it: the new file, complete

    srv = ft_server(velkora, indexes=[("auto", {"size_mb": 160})])
    listed = json.loads(parse_response(admin_raw(srv, "GET", "/persistence/list"))[2])["snapshots"]
    assert [e["name"] for e in listed] == ["snap.bin"]  # the torn temporary file is not listed
    assert post(srv, "/persistence/load", {"name": "snap"}) == ok_form({"status": "ok", "snapshot": "snap"})
    assert ids(srv, "auto", "d39999") == [40000]


LUA_APP = r'''
function handle_request(path, method, body)
  local p = velkora.persistence
  if path == "/lua/persist" then
    local r = {}
    r[#r + 1] = tostring(p.load_json("auto", "docs.jsonl"))
    r[#r + 1] = tostring(p.load_json("auto", "docs.jsonl"))  -- already loaded: still true
    r[#r + 1] = tostring(p.save())
    r[#r + 1] = tostring(p.save("luasnap"))
    r[#r + 1] = tostring(p.load("luasnap"))
    r[#r + 1] = tostring(p.load("nope"))
    r[#r + 1] = tostring(p.save("../up"))
    r[#r + 1] = tostring(p.aof_replay())
    r[#r + 1] = tostring((pcall(p.load)))
    local names = {}
    for _, e in ipairs(p.list().snapshots) do names[#names + 1] = e.name end
    table.sort(names)
    r[#r + 1] = table.concat(names, "+")
    return table.concat(r, ",")
  end
end
'''


def test_lua_persistence_table(velkora):
    files = {"orrin/main.lua": LUA_APP, "docs.jsonl": '{"t":"luaword common"}\n{"t":"common"}\n'}
    srv = ft_server(velkora, files=files)
    status, _, body = srv.get("/lua/persist")
    assert (status, body) == (200, b"true,true,true,true,true,false,false,false,false,auto.bin+luasnap.bin")
    assert doc_count(srv, "auto") == 4  # loaded once, then the snapshot added again
