"""The quantum engine through the real binary: the admin routes, the public /api/quantum/search route
and velkora.quantum, before and after loads, with exact answers; the database load against a real
throwaway PostgreSQL server."""
import json
import os
import re
import urllib.parse
import uuid

import pytest

from helpers import error_answer, free_port, raw_request

ADMIN = "/__cv_admin__"
NOT_INIT = b'{"error":"Quantum engine not initialized"}'
FAILED_INIT = b'{"status":"error","message":"Failed to initialize"}'
DB_FAILED = error_answer(500, "Failed to build index from PostgreSQL")

# Three JSON lines: three records.
SHOP = ('{"id":1,"name":"red shoes"}\n'
        '{"id":2,"name":"blue shoes"}\n'
        '{"id":3,"name":"green hat"}\n')
LINE1 = {"id": 1, "name": "red shoes"}
LINE2 = {"id": 2, "name": "blue shoes"}
LINE3 = {"id": 3, "name": "green hat"}
DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo", "catalogue.jsonl")
DELIMITERS = set(" \t\n\r.,;:!?\"'()[]{}<>-")


def fnv(word):
    h = 0x14650fb0739d0383
    for c in word.encode():
        h = ((h ^ c) * 0x100000001b3) & (2**64 - 1)
    return h


def main_raw(srv, target):
    return raw_request(srv.port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode("latin-1"))


def admin_raw(srv, method, route, body=None):
    data = f"{method} {ADMIN}{route} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body is not None:
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        data += f"Content-Length: {len(body)}\r\n"
    srv.admin("GET", "/stats")  # waits for the admin listener
    return raw_request(srv.admin_port, data.encode("latin-1") + b"\r\n" + (body or b""))


def counted(raw):
    """The body of a 200 JSON answer with Content-Length, after checking its exact head."""
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d" % len(body), raw[:300]
    return body


def plain(raw):
    """The body of a 200 JSON answer without Content-Length."""
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json", raw[:300]
    return body


def untimed(body):
    doc = json.loads(body.decode("utf-8"))  # strict: valid UTF-8 JSON
    assert isinstance(doc.pop("search_time_ms"), (int, float))
    return doc


def load(srv, path, hash_size=None):
    req = {"file": str(path)} if hash_size is None else {"file": str(path), "hash_size": hash_size}
    return counted(admin_raw(srv, "POST", "/quantum/load", req))


def stats(srv):
    return json.loads(counted(admin_raw(srv, "GET", "/quantum/stats")))


def admin_search(srv, query):
    return counted(admin_raw(srv, "GET", "/quantum/search?" + query))


def public_search(srv, query):
    return counted(main_raw(srv, "/api/quantum/search?" + query))


def entry(doc_id, score, data):
    return {"doc_id": doc_id, "score": score, "data": data}


def shop_server(velkora, pg=None, **conf):
    if pg is not None:  # the database load may reach the test's server
        conf["quantum_db_allow"] = allowed(pg)
    srv = velkora(conf=conf or None, files={"shop.jsonl": SHOP})
    return srv, srv.workdir / "shop.jsonl"


def test_every_route_before_any_load(velkora):
    srv = velkora()
    assert counted(admin_raw(srv, "GET", "/quantum/search?q=shoes")) == NOT_INIT
    assert counted(admin_raw(srv, "GET", "/quantum/stats")) == NOT_INIT
    assert public_search(srv, "q=shoes") == NOT_INIT
    assert plain(admin_raw(srv, "DELETE", "/quantum/clear")) == b'{"status":"ok","message":"Quantum engine cleared"}\n'
    assert main_raw(srv, "/api/quantum/search") == error_answer(400, "Missing q parameter")
    assert admin_raw(srv, "GET", "/quantum/search") == error_answer(400, "Missing q parameter")


def test_load_search_page_and_clear(velkora):
    srv, path = shop_server(velkora)
    assert load(srv, path, 64) == (b'{"status":"ok","stats":{"total_docs":3,"total_words":12,"hash_size":64,'
                                   b'"queries":0,"oracle_hits":0,"oracle_misses":0,"fallback_searches":0}}')
    shoes = {"results": [entry(1, 1.1, LINE1), entry(2, 1.1, LINE2)], "total": 2, "page": 1, "limit": 20,
             "total_pages": 1}
    assert untimed(admin_search(srv, "q=shoes")) == shoes
    assert untimed(public_search(srv, "q=SHOES")) == shoes
    assert untimed(admin_search(srv, "q=shoes&fuzzy=1&distance=3")) == shoes
    ids = [entry(1, 1.1, LINE1), entry(2, 1.1, LINE2), entry(3, 1.1, LINE3)]
    for page in (1, 2, 3):
        assert untimed(public_search(srv, f"q=id&page={page}&limit=1")) == {
            "results": [ids[page - 1]], "total": 3, "page": page, "limit": 1, "total_pages": 3}
    assert public_search(srv, "q=id&page=4&limit=1") == \
        b'{"results":[],"total":0,"page":1,"limit":20,"search_time_ms":0}'
    # Percent-decoding and "+" as a blank: two words, both needed.
    assert untimed(public_search(srv, "q=%52ed+shoes"))["results"] == [entry(1, 1.2, LINE1)]
    assert untimed(admin_search(srv, "q=red%20shoes"))["results"] == [entry(1, 1.2, LINE1)]
    assert public_search(srv, "q=red+blue&page=2&limit=5") == \
        b'{"results":[],"total":0,"page":2,"limit":5,"total_pages":0,"search_time_ms":0}'
    assert public_search(srv, "q=nothing&page=2&limit=5") == \
        b'{"results":[],"total":0,"page":2,"limit":5,"total_pages":0,"search_time_ms":0}'
    assert stats(srv) == {"total_docs": 3, "total_words": 12, "hash_size": 64, "queries": 11,
                          "oracle_hits": 13, "oracle_misses": 1, "fallback_searches": 1}

    assert plain(admin_raw(srv, "DELETE", "/quantum/clear")) == b'{"status":"ok","message":"Quantum engine cleared"}\n'
    assert public_search(srv, "q=shoes") == NOT_INIT
    assert counted(admin_raw(srv, "GET", "/quantum/stats")) == NOT_INIT
    # A later load starts its counters afresh.
    load(srv, path, 0)
    assert stats(srv)["queries"] == 0 and stats(srv)["hash_size"] == 65536


def brute_force(lines, query):
    """The records holding every word of the query (split at blanks, lower-cased), by a plain scan:
    [(doc_id, occurrences)], the most occurrences first."""
    words = set(w.lower()[:127] for w in query.split(" ") if w)
    found = []
    for n, line in enumerate(lines, 1):
        pieces, cur = [], ""
        for ch in line.lower():
            if ch in DELIMITERS:
                pieces.append(cur)
                cur = ""
            else:
                cur += ch
        pieces.append(cur)
        pieces = [p for p in pieces if len(p) >= 2]
        if all(w in pieces for w in words):
            found.append((n, sum(pieces.count(w) for w in words)))
    return sorted(found, key=lambda f: (-f[1], f[0]))


def test_search_finds_the_records_holding_the_words(velkora):
    demo = open(DEMO, encoding="utf-8").read()
    lines = [l for l in demo.split("\n") if l.strip()]
    srv = velkora(files={"catalogue.jsonl": demo})
    assert json.loads(load(srv, srv.workdir / "catalogue.jsonl"))["stats"]["total_docs"] == 12
    for query in ["skillet", "headphones", "laptop", "LAPTOP battery", "battery", "coffee tea", "the",
                  "laptop laptop", "skillet headphones", "linen lamp desk", "light", "nowhere"]:
        want = brute_force(lines, query)
        got = untimed(public_search(srv, "q=" + urllib.parse.quote(query)))
        assert [(r["doc_id"], r["score"]) for r in got["results"]] == \
            [(n, round(min(10, 1 + 0.1 * occ), 2)) for n, occ in want], query
        assert [r["data"] for r in got["results"]] == [json.loads(lines[n - 1]) for n, _ in want], query
        assert got["total"] == len(want), query
    # The cases: one record each, once.
    assert [r["data"]["text"][:20] for r in untimed(public_search(srv, "q=skillet"))["results"]] == \
        ["[kitchen] Cast Iron "]
    assert [r["doc_id"] for r in untimed(public_search(srv, "q=laptop"))["results"]] == [2, 1]


def test_search_route_anywhere_in_the_path(velkora):
    srv, path = shop_server(velkora)
    load(srv, path, 64)
    for target in ["/shop/api/quantum/search?q=shoes", "/a/b/api/quantum/search/x?q=shoes"]:
        assert untimed(counted(main_raw(srv, target)))["total"] == 2, target
    # In the query string it is no route.
    assert b'"results"' not in main_raw(srv, "/other?next=/api/quantum/search&q=shoes")


def test_parameters_and_limits(velkora):
    srv, path = shop_server(velkora)
    load(srv, path, 64)
    for query, page, limit in [("q=id&limit=0", 1, 20), ("q=id&limit=-5", 1, 100), ("q=id&limit=500", 1, 100),
                               ("q=id&page=0", 1, 20), ("q=id&page=-3", 1, 20), ("q=id&limit=x", 1, 20),
                               ("x=1&q=id&limit=2", 1, 2), ("q=id&qq=2&page=1", 1, 20)]:
        doc = untimed(public_search(srv, query))
        assert (doc["page"], doc["limit"], doc["total"]) == (page, limit, 3), query
    # An escape that decodes to NUL: the main port refuses such targets before any route.
    assert main_raw(srv, "/api/quantum/search?q=a%00b") == error_answer(400, "Bad Request")
    assert admin_raw(srv, "GET", "/quantum/search?q=%00") == error_answer(400, "Invalid query")
    # Public queries are cut at 255 characters, admin ones at 511, before decoding.
    pad = "+" * 250
    assert untimed(public_search(srv, "q=" + pad + "shoes"))["total"] == 2
    assert untimed(public_search(srv, "q=" + pad + "xshoes"))["total"] == 0
    assert untimed(admin_search(srv, "q=" + "+" * 254 + "shoes"))["total"] == 0  # the engine reads 255
    assert untimed(public_search(srv, "q=" + "%20" * 300))["total"] == 0
    # Any other path under /api/quantum/ is not the search route.
    assert main_raw(srv, "/api/quantum/other?q=id").endswith(b'{"data":[],"total":0,"page":1,"per_page":20}')


def test_bad_load_requests(velkora):
    srv, path = shop_server(velkora)
    files = {"empty.txt": b"", "binary.bin": bytes(range(256)) * 64 + b" melon {\"k\":\"\xff\"}",
             "plain.txt": b"just words without braces"}
    for name, content in files.items():
        (srv.workdir / name).write_bytes(content)
    load(srv, path, 64)
    before = stats(srv)
    for body, answer in [
            (None, error_answer(400, "No body")),
            (b"", error_answer(400, "No body")),
            (b"{not json", error_answer(400, "Invalid JSON")),
            (b"[1,2]", error_answer(400, "Invalid JSON")),
            ({}, error_answer(400, "Missing file")),
            ({"file": 5}, error_answer(400, "Missing file")),
            ({"file": "shop\u0000.jsonl"}, error_answer(400, "Missing file")),
            ({"file": str(path), "hash_size": "64"}, error_answer(400, "Invalid hash_size"))]:
        assert admin_raw(srv, "POST", "/quantum/load", body) == answer, body
    assert stats(srv) == before  # refused requests leave the engine alone

    # Sizes that cannot be had and files that cannot be indexed fail; a failed load leaves no engine.
    for req in [{"file": str(path), "hash_size": -1}, {"file": str(path), "hash_size": 4000000000},
                {"file": str(path), "hash_size": 16777217}, {"file": str(srv.workdir / "empty.txt")}]:
        assert counted(admin_raw(srv, "POST", "/quantum/load", req)) == FAILED_INIT, req
        assert public_search(srv, "q=shoes") == NOT_INIT
    # A missing file and a directory are refused before the engine is touched.
    for req, answer in [({"file": str(srv.workdir / "missing.txt")}, error_answer(404, "File not found")),
                        ({"file": str(srv.workdir)}, error_answer(400, "Not a regular file"))]:
        assert admin_raw(srv, "POST", "/quantum/load", req) == answer, req
        assert public_search(srv, "q=shoes") == NOT_INIT
    assert json.loads(load(srv, path, 16777216))["stats"]["hash_size"] == 16777216
    assert json.loads(load(srv, path, 1))["stats"]["total_words"] == 1

    # A binary file indexes its printable runs; the broken object after "melon" is written as null.
    assert json.loads(load(srv, srv.workdir / "binary.bin", 4096))["status"] == "ok"
    doc = untimed(public_search(srv, "q=melon"))
    assert doc["total"] >= 1 and all(r["data"] is None or isinstance(r["data"], dict) for r in doc["results"])
    load(srv, srv.workdir / "plain.txt", 64)
    assert [r["data"] for r in untimed(public_search(srv, "q=just"))["results"]] == [None]


def test_file_changed_after_the_load(velkora):
    srv, path = shop_server(velkora)
    load(srv, path, 64)
    before = untimed(public_search(srv, "q=shoes+id"))
    with open(path, "r+b") as f:
        f.truncate(0)  # the engine reads its own copy, never the file again
    assert untimed(public_search(srv, "q=shoes+id")) == before
    path.write_text("{" * 100000)
    assert untimed(admin_search(srv, "q=shoes+id")) == before
    assert srv.proc.poll() is None


LUA_APP = r'''
local q = velkora.quantum
function handle_request(path, method, body)
  if path == "/lua/q/none" then return tostring(q.search("id").error) .. "|" .. tostring(q.stats().error) end
  if path == "/lua/q/load" then
    local r = q.load("shop.jsonl", 64)
    return r.status .. ":" .. r.stats.total_words .. ":" .. r.stats.hash_size
  end
  if path == "/lua/q/search" then
    local r = q.search("id", 2, 1)
    local f = q.fuzzy_search("id", 2, 1, 300)
    return table.concat({r.total, r.total_pages, r.results[1].doc_id, r.results[1].data.name,
                         f.results[1].doc_id, #q.search("id").results, q.stats().queries}, ":")
  end
  if path == "/lua/q/bad" then
    local ok, err = pcall(q.load)
    local r = q.load("missing.txt")
    return tostring(ok) .. ":" .. tostring(err):match("bad argument #1") .. ":" .. r.message
  end
end
'''


def test_lua_quantum_table(velkora):
    srv = velkora(files={"shop.jsonl": SHOP, "orrin/main.lua": LUA_APP})

    def lua(path):
        status, _, body = srv.get(path)
        assert status == 200, body
        return body.decode()

    assert lua("/lua/q/none") == "Quantum engine not initialized|Quantum engine not initialized"
    assert lua("/lua/q/load") == "ok:12:64"
    assert lua("/lua/q/search") == "3:3:2:blue shoes:2:3:3"
    assert untimed(public_search(srv, "q=shoes"))["total"] == 2  # one engine for Lua and HTTP alike
    assert lua("/lua/q/bad") == "false:bad argument #1:Failed to initialize"


# ---- the PostgreSQL load ----

def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def allowed(pg):
    return f"{pg.socket_dir}:{pg.port}/postgres"


def db_request(pg, table, columns="title,body", **over):
    req = {"host": pg.socket_dir, "port": pg.port, "dbname": "postgres", "user": "postgres",
           "table": table, "text_columns": columns}
    req.update(over)
    return {k: v for k, v in req.items() if v is not None}


def make_docs(pg, table, rows):
    def lit(v):
        return "NULL" if v is None else f"$v${v}$v$"
    pg.psql(f"CREATE TABLE {table} (id integer PRIMARY KEY, title text, body text);\n" +
            "".join(f"INSERT INTO {table} VALUES ({i}, {lit(t)}, {lit(b)});\n" for i, t, b in rows))


def count_rows(pg, table):
    return int(pg.psql(f"SELECT count(*) FROM {table}").strip())


def test_database_load_is_searched(velkora, postgres):
    pg = postgres
    table = unique("docs")
    make_docs(pg, table, [(777, "Zebra Lamp", "warm light"), (778, "", "Desk-Lamp oak"), (779, None, None)])
    srv, path = shop_server(velkora, pg)
    load(srv, path, 64)
    assert untimed(public_search(srv, "q=zebra"))["total"] == 0
    assert plain(admin_raw(srv, "POST", "/quantum/load_from_db", db_request(pg, table))) == b'{"status":"ok"}'
    row777 = {"id": "777", "title": "Zebra Lamp", "body": "warm light"}
    assert untimed(public_search(srv, "q=ZEBRA")) == {
        "results": [entry(777, 1.1, row777)], "total": 1, "page": 1, "limit": 20, "total_pages": 1}
    assert untimed(public_search(srv, "q=lamp"))["results"] == [
        entry(777, 1.1, row777), entry(778, 1.1, {"id": "778", "title": "", "body": "Desk-Lamp oak"})]
    s = stats(srv)
    assert (s["total_docs"], s["total_words"]) == (6, 12)  # three lines and three rows; the file's words
    out = srv.output()
    assert f"📚 Query: SELECT id, title, body FROM {table}" in out
    found = out.index("📚 Found 3 records, 3 fields\n")
    assert out.index("🔍 Building Oracle from 3 records...\n") > found
    assert "✅ Oracle built: 3 records indexed" in out
    # A column list given as an array names the same columns; loading the table again replaces its rows.
    req = db_request(pg, table, columns=["title", "body"])
    assert plain(admin_raw(srv, "POST", "/quantum/load_from_db", req)) == b'{"status":"ok"}'
    assert stats(srv)["total_docs"] == 6
    assert untimed(public_search(srv, "q=zebra"))["total"] == 1


def test_database_load_reads_in_batches(velkora, postgres):
    pg = postgres
    table = unique("many")
    pg.psql(f"CREATE TABLE {table} AS SELECT g AS id, 'row ' || g AS title, 'text' AS body "
            f"FROM generate_series(1, 25000) g")
    srv, path = shop_server(velkora, pg)
    load(srv, path, 1024)
    assert plain(admin_raw(srv, "POST", "/quantum/load_from_db", db_request(pg, table))) == b'{"status":"ok"}'
    assert stats(srv)["total_docs"] == 25003  # the file's three records and the rows
    out = srv.output()
    assert "  Indexed 20000 records..." in out and "✅ Oracle built: 25000 records indexed" in out


def test_database_load_refusals(velkora, postgres):
    pg = postgres
    table = unique("safe")
    make_docs(pg, table, [(1, "alpha", "beta")])
    srv, path = shop_server(velkora, pg)
    # No engine yet: refused although the table is there.
    assert admin_raw(srv, "POST", "/quantum/load_from_db", db_request(pg, table)) == DB_FAILED
    load(srv, path, 64)
    before = stats(srv)
    connects = srv.output().count("Connecting to PostgreSQL")
    # SQL in a table or column name: refused before anything is sent, the table intact.
    for bad in [db_request(pg, f"{table}; DROP TABLE {table}"),
                db_request(pg, f'{table}" ; DROP TABLE "{table}'),
                db_request(pg, table, columns=f"title FROM {table}; DROP TABLE {table}; --"),
                db_request(pg, table, columns="title,(SELECT 1)"),
                db_request(pg, table, columns=["title", "body; DROP TABLE x"])]:
        assert admin_raw(srv, "POST", "/quantum/load_from_db", bad) == DB_FAILED, bad
    assert srv.output().count("Connecting to PostgreSQL") == connects
    assert count_rows(pg, table) == 1
    # A table that does not exist.
    assert admin_raw(srv, "POST", "/quantum/load_from_db", db_request(pg, unique("absent"))) == DB_FAILED
    # Servers and databases the configuration does not name are never connected to.
    for over in ({"host": "/nonexistent-vk-socket-dir"}, {"host": "127.0.0.1", "port": free_port()},
                 {"port": free_port()}, {"dbname": "template1"}):
        assert admin_raw(srv, "POST", "/quantum/load_from_db",
                         db_request(pg, table, **over)) == error_answer(403, "Database not allowed"), over
    assert srv.output().count("Connecting to PostgreSQL") == connects + 1
    assert stats(srv) == before
    # Requests that name no table or columns, or carry settings of the wrong kind.
    for body, answer in [(None, error_answer(400, "No body")), (b"nope", error_answer(400, "Invalid JSON")),
                         ({"table": table}, error_answer(400, "Missing table or text_columns")),
                         ({"text_columns": "title"}, error_answer(400, "Missing table or text_columns")),
                         (db_request(pg, table, columns=[1]), error_answer(400, "Missing table or text_columns")),
                         (db_request(pg, table, port=70000), error_answer(400, "Invalid port")),
                         (db_request(pg, table, port="54x"), error_answer(400, "Invalid port")),
                         (db_request(pg, table, user=5), error_answer(400, "Invalid connection settings"))]:
        assert admin_raw(srv, "POST", "/quantum/load_from_db", body) == answer, body
    assert srv.proc.poll() is None


def test_database_passwords(velkora, postgres):
    pg = postgres
    table = unique("secret")
    role = unique("reader")
    secret = "p w'\\d-" + uuid.uuid4().hex[:8]
    wrong = "wr0ng-" + uuid.uuid4().hex[:8]
    make_docs(pg, table, [(5, "guarded words", "")])
    pg.create_role(role, secret)
    pg.psql(f"GRANT SELECT ON {table} TO {role}")
    # The configured default password is used when the request names none.
    srv = velkora(conf={"quantum_db_password": secret, "quantum_db_allow": allowed(pg)}, files={"shop.jsonl": SHOP})
    load(srv, srv.workdir / "shop.jsonl", 64)
    assert admin_raw(srv, "POST", "/quantum/load_from_db",
                     db_request(pg, table, user=role, password=wrong)) == DB_FAILED
    assert "❌ Connection failed:" in srv.output()
    assert plain(admin_raw(srv, "POST", "/quantum/load_from_db", db_request(pg, table, user=role))) == b'{"status":"ok"}'
    assert plain(admin_raw(srv, "POST", "/quantum/load_from_db",
                           db_request(pg, table, user=role, password=secret))) == b'{"status":"ok"}'
    # Neither the printout, the log nor /config ever shows it.
    assert re.search(r"Quantum DB Password:\s+\*{8}", srv.output())
    config = srv.admin("GET", "/config")[2]
    for text in (srv.output(), config.decode()):
        assert secret not in text and wrong not in text
    assert srv.stop() == 0  # an orderly stop (under the sanitizers: nothing leaked)
    assert secret not in srv.output()
