"""The query and multi_query actions against real databases: a throwaway PostgreSQL and MariaDB
(tests/e2e/dbservers.py) and an SQLite file, the same table in each, driven through the real
binary; the /db admin listings and the query log."""
import json
import os
import socket
import sqlite3
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest

from dbservers import PostgresServer
from helpers import error_answer, free_port

PASSWORD = "p w'd\\x"  # a blank, a quote and a backslash
QUERY_LOG = "/var/log/velkora/db_queries.log"
ROWS = [
    (1, "plain", "a'quote"),
    (2, "back\\slash", "new\nline"),
    (3, "ünï ✓ 😀", None),
    (4, "O'Brien", "x"),
]


def expected_row(r):
    return {"id": str(r[0]), "name": r[1], "note": "" if r[2] is None else r[2]}


def rule(name, action, **fields):
    text = f"RULE: {name}\n  PATTERN: {name}\n  ACTION: {action}\n"
    for k, v in fields.items():
        text += f"  {k.upper()}: {v}\n"
    return text


def db_conf(alias, kind, host, port, name, user="", password=""):
    return {f"db_{alias}_type": kind, f"db_{alias}_host": host, f"db_{alias}_port": port,
            f"db_{alias}_name": name, f"db_{alias}_user": user, f"db_{alias}_password": password}


@pytest.fixture(scope="module")
def pg_db(postgres):
    if "app" not in postgres._roles:
        postgres.create_role("app", PASSWORD)
        postgres.create_database("appdb", owner="app")
        postgres.psql("CREATE TABLE items (id int PRIMARY KEY, name text, note text);"
                      "CREATE TABLE log (v text); CREATE TABLE nums (n int);", db="appdb", user="app", password=PASSWORD)
        postgres.psql("".join(
            "INSERT INTO items VALUES (%d, %s, %s);" % (i, _lit(n), "NULL" if v is None else _lit(v))
            for i, n, v in ROWS), db="appdb", user="app", password=PASSWORD)
    return db_conf("pg", "postgres", "127.0.0.1", postgres.port, "appdb", "app", PASSWORD)


@pytest.fixture(scope="module")
def my_db(mariadb):
    if "appdb" not in mariadb.sql("SHOW DATABASES"):
        mariadb.create_user("app", PASSWORD, db="appdb")
        mariadb.sql("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');"
                    "CREATE TABLE items (id int PRIMARY KEY, name text, note text) CHARACTER SET utf8mb4;"
                    "CREATE TABLE log (v text); CREATE TABLE nums (n int);"
                    + "".join("INSERT INTO items VALUES (%d, %s, %s);"
                              % (i, _lit(n), "NULL" if v is None else _lit(v)) for i, n, v in ROWS),
                    db="appdb")
    return db_conf("my", "mysql", "127.0.0.1", mariadb.port, "appdb", "app", PASSWORD)


def make_sqlite(directory, name="appdb"):
    path = os.path.join(directory, name + ".db")
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, note TEXT)")
    con.execute("CREATE TABLE log (v TEXT)")
    con.execute("CREATE TABLE nums (n INTEGER PRIMARY KEY)")
    con.executemany("INSERT INTO items VALUES (?, ?, ?)", ROWS)
    con.commit()
    con.close()
    return path


def _lit(s):
    return "'" + s.replace("'", "''") + "'"


QUERY_RULES = (
    rule("/item/*", "query", db="ALIAS", params="id", query="SELECT id, name, note FROM items WHERE id = $1")
    + rule("/name/*", "query", db="ALIAS", params="name", query="SELECT id FROM items WHERE name = $1 ORDER BY id")
    + rule("/all", "query", db="ALIAS", query="SELECT id, name, note FROM items ORDER BY id")
    + rule("/insert/*", "query", db="ALIAS", params="v", query="INSERT INTO log (v) VALUES ($1)")
    + rule("/logged", "query", db="ALIAS", query="SELECT v FROM log")
    + rule("/num/*", "query", db="ALIAS", params="n", query="INSERT INTO nums (n) VALUES ($1)")
    + rule("/bad-syntax", "query", db="ALIAS", query="SELEC nothing")
    + rule("/missing-table", "query", db="ALIAS", query="SELECT * FROM no_such_table")
    + "RULE: mq\n  PATTERN: /mq\n  ACTION: multi_query\n  DB: ALIAS\n"
    "  QUERY: first | SELECT name FROM items WHERE id = 1\n"
    "  QUERY: broken | SELECT * FROM no_such_table\n"
    "  QUERY: n | SELECT count(*) AS n FROM items\n"
)


@pytest.fixture(params=["pg", "my", "sqlite"])
def kind_server(request, velkora, tmp_path):
    alias = request.param
    if alias == "pg":
        conf = request.getfixturevalue("pg_db")
    elif alias == "my":
        conf = request.getfixturevalue("my_db")
    else:
        make_sqlite(str(tmp_path))
        conf = db_conf("sqlite", "sqlite", str(tmp_path), 0, "appdb")
    return velkora(conf=conf, rules=QUERY_RULES.replace("ALIAS", alias)), alias


def get_json(srv, path):
    status, headers, body = srv.get(path)
    assert status == 200, (path, status, body)
    assert headers["content-type"] == "application/json"
    assert headers["content-length"] == str(len(body))
    return json.loads(body)


def q(text):
    return urllib.parse.quote(text, safe="")


def test_each_kind_answers_the_rows_with_bound_parameters(kind_server):
    srv, alias = kind_server
    assert get_json(srv, "/all") == {"status": "success", "data": [expected_row(r) for r in ROWS], "count": 4}
    for r in ROWS:
        assert get_json(srv, f"/item/{r[0]}") == {"status": "success", "data": [expected_row(r)], "count": 1}
    assert get_json(srv, "/name/" + q("O'Brien"))["data"] == [{"id": "4"}]
    assert get_json(srv, "/name/" + q("back\\slash"))["data"] == [{"id": "2"}]
    assert get_json(srv, "/name/" + q("ünï ✓ 😀"))["data"] == [{"id": "3"}]
    # Injection attempts are values: no extra rows, nothing dropped.
    for attack in ["x' OR '1'='1", "x' OR 1=1 -- ", "x'; DROP TABLE items; --", "x\\' OR 1=1 #"]:
        assert get_json(srv, "/name/" + q(attack)) == {"status": "success", "data": [], "count": 0}
    assert get_json(srv, "/all")["count"] == 4
    # Long values, '%' and '+' and an empty last segment are bound as the path holds them (a
    # decoded "%25" stays "%25" in the path).
    for raw in ["a%25b+c", "z" * 400, ""]:
        assert get_json(srv, "/insert/" + raw) == {"status": "success", "data": [], "count": 0}
    assert [r["v"] for r in get_json(srv, "/logged")["data"]] == ["a%25b+c", "z" * 400, ""]


def test_failures_answer_500_and_the_connection_stays_usable(kind_server):
    srv, alias = kind_server
    failed = error_answer(500, "Query execution failed")
    for path in ["/bad-syntax", "/missing-table"]:
        status, _, body = srv.get(path)
        assert (status, body) == (500, failed[failed.index(b"\r\n\r\n") + 4:]), path
        assert get_json(srv, "/item/1")["count"] == 1
    doc = get_json(srv, "/mq")
    assert doc == {"status": "success", "count": 3, "results": {
        "first": {"status": "success", "data": [{"name": "plain"}], "count": 1},
        "broken": "error",
        "n": {"status": "success", "data": [{"n": "4"}], "count": 1}}}


def test_values_the_statement_cannot_take_answer_400(kind_server):
    srv, alias = kind_server
    bad = error_answer(400, "Invalid query parameter")
    bad_body = bad[bad.index(b"\r\n\r\n") + 4:]
    # Not a number for an integer column, empty, not UTF-8; out of range where the column has one
    # (an SQLite integer key takes 64 bits).
    cases = ["/num/abc", "/num/", "/num/4x", "/num/%FF", "/item/%C3%A9%FF", "/name/%C0%AF"]
    cases += ["/num/99999999999", "/item/abc", "/item/"] if alias == "pg" else []
    cases += ["/num/99999999999"] if alias == "my" else []
    for path in cases:
        status, _, body = srv.get(path)
        assert (status, body) == (400, bad_body), (alias, path)
    # A fault of the rule itself stays a server error, and the connection serves the next query.
    assert srv.get("/bad-syntax")[0] == 500
    assert get_json(srv, "/num/-5") == {"status": "success", "data": [], "count": 0}


def raw_answer(srv, path):
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def test_unknown_alias_and_no_database(velkora, tmp_path):
    srv = velkora(rules=rule("/q", "query", db="nosuch_alias_q", query="SELECT 1"))
    assert raw_answer(srv, "/q") == error_answer(500, "Query execution failed")
    if os.path.exists(QUERY_LOG):
        assert "nosuch_alias_q" not in open(QUERY_LOG, encoding="utf-8", errors="replace").read()


def test_sqlite_binds_integers_text_and_null(velkora, tmp_path):
    make_sqlite(str(tmp_path))
    srv = velkora(conf=db_conf("lite", "sqlite", str(tmp_path), 0, "appdb"),
                  rules=rule("/t/*", "query", db="lite", params="v", query="SELECT typeof($1) AS t"))
    for value, kind in [("42", "integer"), ("-7", "integer"), ("4x", "text"), ("NULL", "null"),
                        ("null", "text"), ("99999999999999999999999", "text")]:
        assert get_json(srv, "/t/" + value)["data"] == [{"t": kind}], value


def test_sqlite_step_error_fails_the_query(velkora, tmp_path):
    make_sqlite(str(tmp_path))
    srv = velkora(conf=db_conf("lite", "sqlite", str(tmp_path), 0, "appdb"),
                  rules=rule("/dup/*", "query", db="lite", params="id",
                             query="INSERT INTO items (id, name) VALUES ($1, 'dup')"))
    assert get_json(srv, "/dup/10") == {"status": "success", "data": [], "count": 0}
    assert srv.get("/dup/10")[0] == 500  # duplicate key: a failure, never "success"


def test_ttl_caches_the_answer(velkora, tmp_path):
    path = make_sqlite(str(tmp_path))
    srv = velkora(conf=db_conf("lite", "sqlite", str(tmp_path), 0, "appdb"),
                  rules=rule("/cached", "query", db="lite", query="SELECT count(*) AS n FROM items", ttl=30)
                  + rule("/fresh", "query", db="lite", query="SELECT count(*) AS n FROM items"))
    assert get_json(srv, "/cached")["data"] == [{"n": "4"}]
    con = sqlite3.connect(path)
    con.execute("INSERT INTO items VALUES (9, 'new', NULL)")
    con.commit()
    con.close()
    assert get_json(srv, "/cached")["data"] == [{"n": "4"}]  # from the cache
    assert get_json(srv, "/fresh")["data"] == [{"n": "5"}]


def test_db_listings_and_query_log(velkora, tmp_path, pg_db):
    os.makedirs(os.path.dirname(QUERY_LOG), exist_ok=True)
    make_sqlite(str(tmp_path))
    marker = f"mark{free_port()}"
    conf = dict(pg_db)
    conf.update(db_conf(marker, "sqlite", str(tmp_path), 0, "appdb", "u", "sqlite-secret"))
    conf.update(db_conf("other", "oracle", 'h"q', 1, "x"))
    srv = velkora(conf=conf, rules=rule("/log/*", "query", db=marker, params="v",
                                       query="SELECT $1 AS v FROM items WHERE id = 1"))
    entries = [
        {"alias": "main", "type": "postgres", "host": "localhost", "port": 5432, "database": "mydb",
         "connected": False},
        {"alias": "pg", "type": "postgres", "host": "127.0.0.1", "port": int(pg_db["db_pg_port"]),
         "database": "appdb", "connected": False},
        {"alias": marker, "type": "sqlite", "host": str(tmp_path), "port": 0, "database": "appdb",
         "connected": False},
        {"alias": "other", "type": "oracle", "host": 'h"q', "port": 1, "database": "x", "connected": False},
    ]
    status, headers, body = srv.admin("GET", "/db/connections")
    assert status == 200 and headers["content-length"] == str(len(body))
    assert json.loads(body) == {"status": "success", "total": 4, "connections": entries}

    assert get_json(srv, "/log/line1%0Aforged")["data"] == [{"v": "line1\nforged"}]
    entries[2]["connected"] = True
    status, _, body = srv.admin("GET", "/db/stats")
    assert json.loads(body) == {"status": "success", "db_count": 4, "connections": entries,
                                "pool": {"total_connections": 0, "active_connections": 0}}
    for text in (body.decode(), srv.admin("GET", "/config")[2].decode(), srv.output()):
        assert PASSWORD not in text and "sqlite-secret" not in text

    # Written by the logger's thread, soon after the answer.
    def logged():
        return [l for l in open(QUERY_LOG, encoding="utf-8").read().split("\n") if f"DB: {marker} " in l]
    wait_for(lambda: os.path.exists(QUERY_LOG) and logged(), "the query was never logged")
    assert stat.S_IMODE(os.stat(QUERY_LOG).st_mode) & 0o077 == 0
    lines = logged()
    assert len(lines) == 1
    assert lines[0].endswith(f"DB: {marker} | Query: SELECT $1 AS v FROM items WHERE id = 1 | $1: line1\\x0aforged")
    assert int(lines[0][1:lines[0].index("]")]) == pytest.approx(time.time(), abs=120)


def test_wrong_password_and_dead_server_fail_at_once(velkora, pg_db, my_db):
    conf = dict(pg_db)
    conf["db_pg_password"] = "Wr0ngPw-pg"
    conf.update(my_db)
    conf["db_my_password"] = "Wr0ngPw my"
    conf.update(db_conf("dead", "postgres", "127.0.0.1", free_port(), "x", "u", "p"))
    srv = velkora(conf=conf, rules=rule("/pg", "query", db="pg", query="SELECT 1")
                  + rule("/my", "query", db="my", query="SELECT 1")
                  + rule("/dead", "query", db="dead", query="SELECT 1"))
    for path in ["/pg", "/my", "/dead"]:
        assert raw_answer(srv, path) == error_answer(500, "Query execution failed")
    out = srv.output()
    assert "❌ MySQL connection failed for pool slot 0:" in out and "❌ Failed to initialize connection pool" in out
    assert "Wr0ngPw" not in out


def test_postgres_restart_is_survived(velkora, tmp_path):
    pg = PostgresServer(str(tmp_path)).start()
    try:
        pg.create_role("app", PASSWORD)
        srv = velkora(conf=db_conf("pg", "postgres", "127.0.0.1", pg.port, "postgres", "app", PASSWORD),
                      rules=rule("/q", "query", db="pg", query="SELECT 1 AS one"))
        assert get_json(srv, "/q")["data"] == [{"one": "1"}]
        pg.stop(remove=False)
        assert srv.get("/q")[0] == 500
        pg.start()
        assert get_json(srv, "/q")["data"] == [{"one": "1"}]
    finally:
        pg.stop()


def test_silent_server_is_bounded_and_blocks_nothing_else(velkora, tmp_path):
    make_sqlite(str(tmp_path))
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        silent.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(silent.accept()[0])  # accepted, never answered
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        conf = db_conf("mute", "postgres", "127.0.0.1", silent.getsockname()[1], "x", "u", "p")
        conf.update(db_conf("lite", "sqlite", str(tmp_path), 0, "appdb"))
        conf["db_timeout_ms"] = 2000
        srv = velkora(conf=conf, rules=rule("/mute", "query", db="mute", query="SELECT 1")
                      + rule("/lite", "query", db="lite", query="SELECT 1 AS one"))
        results = {}

        def hang():
            t0 = time.monotonic()
            results["status"] = srv.get("/mute", timeout=60)[0]
            results["took"] = time.monotonic() - t0

        h = threading.Thread(target=hang)
        h.start()
        deadline = time.monotonic() + 30
        while not held and time.monotonic() < deadline:
            time.sleep(0.01)
        assert held, "the server never connected"
        assert get_json(srv, "/lite")["data"] == [{"one": "1"}]  # served while the other waits
        h.join(60)
        assert results["status"] == 500
        assert results["took"] < 30
    finally:
        stop.set()
        t.join()
        for c in held:
            c.close()
        silent.close()


class TableLock:
    """A root session of its own holding LOCK TABLES <table> WRITE: queries on the table wait in the
    server until release() (or a KILL QUERY of the waiting session)."""

    def __init__(self, mariadb, db, table):
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", f"--socket={mariadb.socket_path}", "-u", "root", "-N", "-B",
             "--unbuffered", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._say(f"LOCK TABLES {table} WRITE; SELECT 'locked';", "locked")

    def _say(self, sql, answer):
        self.proc.stdin.write(sql + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == answer

    def release(self):
        if self.proc.poll() is None:
            self._say("UNLOCK TABLES; SELECT 'unlocked';", "unlocked")
            self.proc.stdin.close()
            self.proc.wait(30)


def pool_stats(srv):
    return json.loads(srv.admin("GET", "/db/stats")[2])["pool"]


def wait_for(cond, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)  # poll interval of the condition, not a wait for an outcome


def test_mysql_pool_slot_is_waited_for(velkora, my_db, mariadb):
    mariadb.sql("CREATE TABLE IF NOT EXISTS gate (x int)", db="appdb")
    conf = dict(my_db)
    conf["db_timeout_ms"] = 60000  # holders wait on the lock, not on the bound
    srv = velkora(conf=conf, rules=rule("/held", "query", db="my", query="SELECT count(*) AS n FROM gate")
                  + rule("/free", "query", db="my", query="SELECT 151 AS n"))
    wait_for(lambda: pool_stats(srv)["total_connections"] == 150, "the pool never filled")
    lock = TableLock(mariadb, "appdb", "gate")
    results, threads = {}, []

    def fetch(key, path):
        results[key] = srv.get(path, timeout=120)[0]

    try:
        for i in range(150):
            threads.append(threading.Thread(target=fetch, args=(i, "/held")))
            threads[-1].start()
        wait_for(lambda: pool_stats(srv)["active_connections"] == 150, "150 queries never held the pool")
        waiter = threading.Thread(target=fetch, args=("151st", "/free"))
        waiter.start()
        # Not answered while every slot is held, though its own query needs no lock.
        waiter.join(1.5)
        assert waiter.is_alive() and "151st" not in results
        assert pool_stats(srv)["active_connections"] == 150

        # One holder's query ends (killed in the server): its slot goes to the waiter.
        waiting = mariadb.sql("SELECT id FROM information_schema.processlist WHERE user = 'app' "
                              "AND info LIKE 'SELECT count(*)%gate%' LIMIT 1").split()
        assert waiting
        mariadb.sql(f"KILL QUERY {waiting[0]}")
        waiter.join(60)
        assert results.get("151st") == 200
        # The killed one answers 500 (its lease may be handed on before its answer is out); the
        # other 149 still wait.
        wait_for(lambda: len(results) >= 2, "the killed query never answered")
        assert sorted(results.values()) == [200, 500]
    finally:
        lock.release()
        for t in threads:
            t.join(120)
    assert sorted(results.values()) == [200] * 150 + [500]
    assert pool_stats(srv) == {"total_connections": 150, "active_connections": 0}


def test_mysql_slot_wait_is_bounded(velkora, my_db, tmp_path):
    # Nine "mysql" entries (the default "main" is the tenth) share the 150 slots, 16 or 17 each.
    # One query more than "my0" has slots, all outlasting the bound, reach it at once: one finds no
    # slot and gives up without running (db_timeout_ms 1001: the client's read time-out counts whole
    # seconds, 2 s, so no holder frees its slot within the wait).
    log = str(tmp_path / "queries.log")
    conf = {"db_timeout_ms": 1001, "db_query_log": log}
    for i in range(9):
        conf.update({k.replace("db_my_", f"db_my{i}_"): v for k, v in my_db.items()})
    marker = f"held{free_port()}"
    srv = velkora(conf=conf, rules=rule("/held", "query", db="my0", query=f"SELECT SLEEP(10) AS {marker}"))
    wait_for(lambda: pool_stats(srv)["total_connections"] == 150, "the pool never filled")
    out = srv.output()
    slots = int(out[out.index("Creating MySQL pool for my0"):].split("Pool initialized: ")[1].split()[0])
    assert slots in (16, 17)
    results = []
    threads = [threading.Thread(target=lambda: results.append(srv.get("/held", timeout=120)[0]))
               for _ in range(slots + 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results == [500] * (slots + 1)  # read time-outs, and one slot wait given up
    def ran():
        return [l for l in open(log, encoding="utf-8", errors="replace").read().split("\n") if marker in l]
    wait_for(lambda: len(ran()) >= slots, "the queries that ran were never logged")
    assert len(ran()) == slots
    wait_for(lambda: pool_stats(srv)["active_connections"] == 0, "a slot lease was never released")
