"""The document store through the real binary: collections loaded at start-up from JSON, JSON-lines
and CSV files, admin loads, the public path route and the admin routes, bad inputs, and a second
process reading the segment through its documented layout."""
import ctypes
import json
import os
import struct

import pytest

from helpers import error_answer, parse_response, raw_request

ADMIN = "/__cv_admin__"

BOOKS = [
    {"id": 7, "title": "Hobbit", "year": 1937, "price": 9.5, "author_id": 2,
     "author": {"name": "Tolkien", "tags": ["a", "b"]}},
    {"id": 8, "title": "C++", "year": 1985, "author_id": 1},
    {"id": 9, "title": "100% pure", "year": 1937, "url": "a/b&c"},
]
AUTHORS = [{"id": 1, "name": "Stroustrup"}, {"id": 2, "name": "Tolkien"}]
EVENTS = '{"kind":"start"}\n\n{"id":40,"kind":"stop"}\nnot json\n5\n'
PEOPLE = 'name;age;note\n"Lovelace, Ada";36;"said ""hi""\nthen left"\nTuring;41;x\n'
SCORES = 'preamble\n1,2.5,a\n'


def store_server(velkora, extra_collections="", files=None, **conf):
    colls = [("books", "json", "books.json", {}), ("authors", "json", "authors.json", {}),
             ("events", "jsonl", "events.jsonl", {}),
             ("people", "csv", "people.csv", {"separator": ";", "has_header": 1}),
             ("scores", "csv", "scores.csv", {"keys": "a, b, c", "start_line": 2}),
             ("missing", "json", "missing.json", {}), ("empty", "json", "empty.json", {})]
    extra = ""
    for name, typ, path, subs in colls:
        extra += f"searchable_index = {name}\nsearchable_{name}_file = {path}\nsearchable_{name}_type = {typ}\n"
        extra += "".join(f"searchable_{name}_{k} = {v}\n" for k, v in subs.items())
    base_files = {"books.json": json.dumps(BOOKS), "authors.json": json.dumps(AUTHORS),
                  "events.jsonl": EVENTS, "people.csv": PEOPLE, "scores.csv": SCORES, "empty.json": ""}
    base_files.update(files or {})
    # Each server its own store key (pid and a counter), so parallel tests never replace each other's.
    store_server.n = getattr(store_server, "n", 0) + 1
    key = 0x40000000 | ((os.getpid() & 0x3FFFFF) << 8) | (store_server.n & 0xFF)
    settings = {"json_shm_key": key}
    settings.update(conf)
    srv = velkora(conf=settings, files=base_files, extra_conf=extra + extra_collections)
    srv.json_key = key
    return srv


def get(srv, target):
    return raw_request(srv.port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode("latin-1"))


def admin(srv, method, route, body=None):
    data = f"{method} {ADMIN}{route} HTTP/1.1\r\nHost: 127.0.0.1:{srv.admin_port}\r\n"
    if body is not None:
        data += f"Content-Length: {len(body)}\r\n"
    data = data.encode("latin-1") + b"\r\n" + (body or b"")
    srv.admin("GET", "/stats")  # waits for the admin listener
    return raw_request(srv.admin_port, data)


def json_answer(raw, extra_lines=()):
    """The body of a framed 200 JSON answer, after checking its exact head."""
    head, _, body = raw.partition(b"\r\n\r\n")
    want = [b"HTTP/1.1 200 OK", b"Content-Type: application/json", b"Content-Length: %d" % len(body)]
    want += [line.encode() for line in extra_lines]
    assert head.split(b"\r\n") == want, raw[:300]
    return json.loads(body)


def load(srv, collection, path):
    body = json.dumps({"collection": collection, "file": str(path)}).encode()
    return admin(srv, "POST", "/json/index", body)


def ok_load(srv, collection, path):
    raw = load(srv, collection, path)
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json", raw[:300]
    assert json.loads(body) == {"status": "ok", "collection": collection}


def stats(srv, name):
    return json_answer(admin(srv, "GET", f"/json/stats?collection={name}"))


def collections(srv):
    return json_answer(admin(srv, "GET", "/json/index/list"))["collections"]


def test_startup_loads_every_kind_and_reports_each(velkora):
    srv = store_server(velkora)
    out = srv.output()
    books_len = len(json.dumps(BOOKS))
    for line in [
        "[JP_INIT] ✅ v7: 16 MB, max_docs=34949, kv_max=89869",
        "📂 Loading JSON Path + Searchable: 7 collections",
        "   📁 books ← books.json (json)",
        "[JP_INDEX] ✅ books: 3 docs (total=3, kv=",
        f"   ✅ json_path: books ({books_len} bytes)",
        "   ✅ searchable: books (3/3 documents)",
        "   📁 events ← events.jsonl (jsonl)",
        "[JP_INDEX] ✅ events (JSONL): 2 docs",
        "[JP_INDEX] ⚠️ events: 1 lines skipped (not JSON; first: line 4, column ",
        "[JP_INDEX] ⚠️ events: 1 values rejected (not an object, or NaN/Infinity)",
        "   ❌ json_path: events FAILED",  # stored what it could, but not all
        "   ❌ searchable: events (not a JSON array — likely JSONL)",
        "   📁 people ← people.csv (csv)",
        "[CSV_INDEX] ✅ people: 2 documents loaded",
        "   ✅ csv_path: people loaded successfully",
        "[CSV_INDEX] ✅ scores: 1 documents loaded",
        "   ❌ missing: cannot open (No such file or directory)",
        "   ❌ json_path: empty FAILED",
        "      empty.json: empty file",
    ]:
        assert line in out, line
    assert collections(srv) == [
        {"name": "books", "doc_count": 3}, {"name": "authors", "doc_count": 2},
        {"name": "events", "doc_count": 2}, {"name": "people", "doc_count": 2},
        {"name": "scores", "doc_count": 1}]
    # CSV: quotes removed, "" is one quote, the line feed inside quotes stays in the field.
    assert json_answer(get(srv, "/api/v1/path/people/1")) == {
        "name": "Lovelace, Ada", "age": 36, "note": 'said "hi"\nthen left'}
    assert json_answer(get(srv, "/api/v1/path/scores/1")) == {"a": 1, "b": 2.5, "c": "a"}
    # JSON lines: numbered by non-empty line, "id" wins.
    assert json_answer(get(srv, "/api/v1/path/events/1")) == {"kind": "start"}
    assert json_answer(get(srv, "/api/v1/path/events/40")) == {"id": 40, "kind": "stop"}


def test_path_route_answers(velkora):
    srv = store_server(velkora)
    assert json_answer(get(srv, "/api/v1/path/books/7")) == BOOKS[0]
    raw = get(srv, "/api/v1/path/books/7/author/name")
    assert raw.partition(b"\r\n\r\n")[2] == b'"Tolkien"'
    assert json_answer(raw, ["X-Cache: PATH-FIELD"]) == "Tolkien"
    assert json_answer(get(srv, "/api/v1/path/books/7/author/tags/1"), ["X-Cache: PATH-FIELD"]) == "b"
    # Field lookups: each value decoded once from the raw target; the newest match answers.
    cases = [
        ("?key=year&value=1937", 9),
        ("?key=title&value=C%2B%2B", 8),
        ("?key=title&value=100%25%20pure", 9),
        ("?key=url&value=a%2Fb%26c", 9),
        ("?key=price&value=9.500000", 7),
    ]
    for query, want in cases:
        assert json_answer(get(srv, "/api/v1/path/books" + query))["id"] == want, query
    assert json_answer(get(srv, "/api/v1/path/books?key=year&value=1985&field=title")) == "C++"
    assert json_answer(get(srv, "/api/v1/path/books/7?fields=title,author/name")) == {
        "title": "Hobbit", "author/name": "Tolkien"}
    assert json_answer(get(srv, "/api/v1/path/books/7?exclude=author,price,author_id")) == {
        "id": 7, "title": "Hobbit", "year": 1937}
    assert json_answer(get(srv, "/api/v1/path/books/7?fields=title,id&exclude=id")) == {"title": "Hobbit"}
    # expand= wins over fields=.
    assert json_answer(get(srv, "/api/v1/path/books/8?fields=title&expand=author_id:authors")) == {
        "id": 8, "title": "C++", "year": 1985, "author_id": {"id": 1, "name": "Stroustrup"}}
    assert json_answer(get(srv, "/api/v1/path/books/8?count_only=1"), ["X-Count-Only: true"]) == {"total": 1}


def test_path_route_errors(velkora):
    srv = store_server(velkora)
    cases = [
        ("/api/v1/path/", 400, "Bad collection"),
        ("/api/v1/path/books", 400, "Missing id"),
        ("/api/v1/path/books/", 400, "Missing id"),
        ("/api/v1/path/books?fields=x", 400, "Missing id"),
        ("/api/v1/path/" + "c" * 64 + "/1", 400, "Bad collection"),
        ("/api/v1/path/books/" + "1" * 32, 400, "Bad id"),
        ("/api/v1/path/books/99", 404, "Not found"),
        ("/api/v1/path/books/abc", 404, "Not found"),  # id 0
        ("/api/v1/path/books/4294967303", 404, "Not found"),  # 2^32 + 7 does not wrap to 7
        ("/api/v1/path/nope/7", 404, "Not found"),
        ("/api/v1/path/authors/7", 404, "Not found"),  # books' id 7
        ("/api/v1/path/books/7/nope", 404, "Field not found"),
        ("/api/v1/path/books/7/author/tags/18446744073709551617", 404, "Field not found"),
        ("/api/v1/path/books?key=year&value=1937.0", 404, "Not found"),
        ("/api/v1/path/books?key=name&value=Tolkien", 404, "Not found"),  # an authors' member
        # The pipeline refuses a NUL or a broken escape before any route.
        ("/api/v1/path/books?key=title&value=%00", 400, "Bad Request"),
        ("/api/v1/path/books?key=title&value=%zz", 400, "Bad Request"),
        ("/api/v1/path/books?key=%22&value=%22%26", 404, "Not found"),
    ]
    for target, code, text in cases:
        assert get(srv, target) == error_answer(code, text), target
    # Targets that are neither origin- nor absolute-form never reach a route or a cache key.
    for target in ["books:1", "search:books:x", "api/v1/path/books/7"]:
        assert get(srv, target) == error_answer(400, "Bad Request"), target
    # Absolute form is served by its path.
    assert json_answer(get(srv, f"http://127.0.0.1:{srv.port}/api/v1/path/books/7"))["id"] == 7


def test_admin_loads_extend_collections_and_report_failures(velkora, tmp_path):
    srv = store_server(velkora)
    (tmp_path / "more.jsonl").write_text('{"id":10,"title":"Later","year":1937}\n{"id":7,"title":"dup"}\n')
    ok_load(srv, "books", tmp_path / "more.jsonl")  # books extended after other collections
    assert json_answer(get(srv, "/api/v1/path/books/10"))["title"] == "Later"
    assert json_answer(get(srv, "/api/v1/path/books/7"))["title"] == "Hobbit"  # the first id 7
    assert json_answer(get(srv, "/api/v1/path/books?key=title&value=dup"))["id"] == 7
    assert json_answer(get(srv, "/api/v1/path/books?key=year&value=1937"))["id"] == 10
    assert get(srv, "/api/v1/path/authors/10") == error_answer(404, "Not found")
    assert stats(srv, "books")["doc_count"] == 5
    total = stats(srv, "*")
    assert total["collection"] == "*" and total["doc_count"] == 12 and total["collections"] == 5
    assert collections(srv)[0] == {"name": "books", "doc_count": 5}

    weird = 'we"ird\\name'
    (tmp_path / "w.json").write_text('[{"a":1}]')
    ok_load(srv, weird, tmp_path / "w.json")
    assert collections(srv)[-1] == {"name": weird, "doc_count": 1}

    (tmp_path / "bad.json").write_text('{"a": ')
    (tmp_path / "brackets.json").write_text("[" * 100000)
    (tmp_path / "deep.json").write_text("[" + '{"a":' * 300 + "1" + "}" * 300 + "]")
    (tmp_path / "object.json").write_text('{"a":1}')
    (tmp_path / "nan.json").write_text('[{"a":NaN},{"b":Infinity}]')
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate(64 * 1024 * 1024)  # larger than the data pool: refused before reading
    cases = [
        (None, 400, "No body"),
        (b"{not json", 400, "Invalid JSON"),
        (json.dumps({"collection": "x"}).encode(), 400, "Missing collection or file"),
        (json.dumps({"collection": "", "file": "a"}).encode(), 400, "Missing collection or file"),
        (json.dumps({"collection": "x", "file": str(tmp_path / "none.json")}).encode(), 404, "File not found"),
        (json.dumps({"collection": "x", "file": str(tmp_path)}).encode(), 400, "Not a regular file"),
    ]
    for body, code, text in cases:
        assert admin(srv, "POST", "/json/index", body) == error_answer(code, text), body
    assert load(srv, "broken", tmp_path / "big.json") == error_answer(500, "Failed to index JSON")
    # Failures say where and why, with counts.
    for name, reason in [
            ("bad.json", "line 1, column 7: the text ends inside a value"),
            ("brackets.json", "line 1, column 129: nesting too deep"),
            ("deep.json", "line 1, column 637: nesting too deep"),
            ("object.json", 'one JSON object without an array member "data", "items", "documents", "products" '
                            'or "broken" (members: a)'),
            ("nan.json", "element 1: a number is NaN or infinite")]:
        head, _, body = load(srv, "broken", tmp_path / name).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 500 Failed to index JSON\r\n"), name
        assert json.loads(body) == {"error": "Failed to index JSON", "reason": reason, "loaded": 0,
                                    "skipped": 0, "failed": 2 if name == "nan.json" else 0}, name
    assert stats(srv, "broken")["doc_count"] == 0
    # A 17th collection is refused; existing ones go on.
    for i in range(16 - len(collections(srv))):
        ok_load(srv, f"fill{i}", tmp_path / "w.json")
    head, _, body = load(srv, "seventeenth", tmp_path / "w.json").partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 500 ") and json.loads(body)["reason"] == "16 collections exist already"
    assert stats(srv, "books")["doc_count"] == 5
    assert json_answer(get(srv, "/api/v1/path/books/7")) == BOOKS[0]


def test_admin_stats_and_path(velkora):
    srv = store_server(velkora)
    s = stats(srv, "books")
    assert s["collection"] == "books" and s["doc_count"] == 3 and s["max_docs"] == 34949
    assert admin(srv, "GET", "/json/stats?collection=nope") == error_answer(404, "Collection not found")
    assert admin(srv, "GET", "/json/stats") == error_answer(400, "Missing collection parameter")
    raw = admin(srv, "GET", "/json/path?collection=books&path=7/author/name")
    assert raw == b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"value":"\\"Tolkien\\""}'
    doc = json.loads(admin(srv, "GET", "/json/path?collection=books&path=8").partition(b"\r\n\r\n")[2])
    assert json.loads(doc["value"]) == BOOKS[1]
    assert admin(srv, "GET", "/json/path?collection=books&path=7/nope") == error_answer(404, "Path not found")
    assert admin(srv, "GET", "/json/path?path=7") == error_answer(400, "Missing collection or path")


def test_large_documents_and_members(velkora, tmp_path):
    srv = store_server(velkora)
    long_value = "v" * 600
    mega = {"id": 1, "blob": "x" * (1 << 20), "long": long_value, "k": "small"}
    (tmp_path / "big.jsonl").write_text(json.dumps(mega) + "\n" + json.dumps({"id": 2, "k": "small"}) + "\n")
    ok_load(srv, "large", tmp_path / "big.jsonl")
    raw = get(srv, "/api/v1/path/large/1")
    assert json_answer(raw) == mega
    # The 600-character member is stored (the unit tests show it has no field entry).
    assert json_answer(get(srv, "/api/v1/path/large/1/long"), ["X-Cache: PATH-FIELD"]) == long_value
    assert json_answer(get(srv, "/api/v1/path/large?key=k&value=small"))["id"] == 2


# ---- a second process reads the segment through the documented layout ----

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
SHM_RDONLY = 0o10000
NONE = 0xFFFFFFFF


def djb2(key):
    h = 5381
    for b in key:
        h = (h * 33 + b) & 0xFFFFFFFF
    return h


def test_second_process_reads_the_layout(velkora):
    srv = store_server(velkora)
    shmid = libc.shmget(srv.json_key, 0, 0)
    assert shmid >= 0, os.strerror(ctypes.get_errno())
    addr = libc.shmat(shmid, None, SHM_RDONLY)
    assert addr not in (None, ctypes.c_void_p(-1).value)
    try:
        head = ctypes.string_at(addr, 1488)
        (magic, version, _hits, _misses, doc_buckets, doc_buckets_off, field_buckets, field_buckets_off,
         fields_off, max_fields, field_count, docs_off, doc_count, max_docs, pool_off, pool_size, pool_used,
         coll_count) = struct.unpack_from("<18I", head, 0)
        assert (magic, version, doc_buckets, doc_buckets_off, field_buckets, field_buckets_off, fields_off) == (
            0x4A534F4E, 7, 16384, 1488, 8192, 67024, 99792)
        assert docs_off == fields_off + 28 * max_fields and pool_off == docs_off + 24 * max_docs
        assert pool_off + pool_size == 16 * 1048576 and doc_count == 10 and coll_count == 5

        def text_at(off, length):
            return ctypes.string_at(addr + pool_off + off, length)

        names = {}
        for i in range(coll_count):
            name, first, count = struct.unpack_from("<64sII", head, 72 + 72 * i)
            names[name.split(b"\0")[0].decode()] = (first, count)
        first, count = names["people"]
        docs = []
        for p in range(first, first + count):
            doc_id, off, length, _next, _added = struct.unpack_from("<IIIIq", ctypes.string_at(addr + docs_off + 24 * p, 24))
            docs.append((doc_id, json.loads(text_at(off, length))))
        assert docs == [(1, {"name": "Lovelace, Ada", "age": 36, "note": 'said "hi"\nthen left'}),
                        (2, {"name": "Turing", "age": 41, "note": "x"})]
        # The field chain of "name": newest first, across collections.
        h = djb2(b"name")
        pos = struct.unpack_from("<I", ctypes.string_at(addr + field_buckets_off + 4 * (h % 8192), 4))[0]
        seen = []
        while pos != NONE:
            fh, doc_id, koff, klen, voff, vlen, nxt = struct.unpack_from(
                "<7I", ctypes.string_at(addr + fields_off + 28 * pos, 28))
            if fh == h and text_at(koff, klen) == b"name":
                seen.append((doc_id, text_at(voff, vlen).decode()))
            pos = nxt
        assert seen == [(2, "Turing"), (1, "Lovelace, Ada"), (2, "Tolkien"), (1, "Stroustrup")]
        # The bucket chain finds books' id 7.
        pos = struct.unpack_from("<I", ctypes.string_at(addr + doc_buckets_off + 4 * (7 % 16384), 4))[0]
        found = []
        while pos != NONE:
            doc_id, off, length, nxt, _ = struct.unpack_from("<IIIIq", ctypes.string_at(addr + docs_off + 24 * pos, 24))
            if doc_id == 7:
                found.append(json.loads(text_at(off, length)))
            pos = nxt
        assert found == [BOOKS[0]]
    finally:
        libc.shmdt(ctypes.c_void_p(addr))


def test_segment_is_owner_only(velkora):
    srv = store_server(velkora)
    shmid = libc.shmget(srv.json_key, 0, 0)
    assert shmid >= 0
    with open("/proc/sysvipc/shm") as f:
        rows = [line.split() for line in f][1:]
    mode = [int(r[2], 8) for r in rows if int(r[1]) == shmid][0]
    assert mode & 0o777 == 0o600


LUA_APP = r'''
function handle_request(path, method, body)
  local j = velkora.json
  if path == "/lua/index" then return tostring(j.index("lua", '[{"id":5,"name":"x\\"y"}]')) end
  if path == "/lua/index-object" then return tostring(j.index("lua", '{"id":6}')) end
  if path == "/lua/get" then return tostring(j.get_path("lua", "5/name")) .. "|" .. tostring(j.get_path("lua", "6")) end
  if path == "/lua/stats" then
    local s = j.stats("lua")
    return tostring(s.collection) .. "," .. tostring(s.doc_count) .. "," .. tostring(s.total_docs)
  end
  return "?"
end
'''


def test_lua_json_table(velkora):
    srv = store_server(velkora, files={"orrin/main.lua": LUA_APP})

    def call(path):
        status, _, out = parse_response(get(srv, path))
        assert status == 200, out
        return out.decode()

    assert call("/lua/index") == "true"
    assert call("/lua/index-object") == "false"  # one object, not an array
    assert call("/lua/get") == '"x\\"y"|nil'
    assert call("/lua/stats") == "lua,1,11"
