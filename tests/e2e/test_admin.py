"""The admin server through the real binary: access checks, the secret, the prefix, dispatch and the
answer format of each route."""
import json
import os
import re
import socket
import time

from helpers import http_request, parse_response, raw_request

STATS_RE = re.compile(
    r'^\{\n  "total_requests": (\d+),\n  "cache_hits": (\d+),\n  "cache_misses": (\d+),\n'
    r'  "hit_rate": (\d+\.\d\d),\n  "cache_entries": (\d+)\n\}\n$')

CONFIG_SECTIONS = ["server", "full_text", "auto_complete", "persistence", "ddos", "fuzzy", "graph", "tls",
                   "hsts", "analytics", "timeouts", "compression", "rate_limit", "cache_advanced", "health",
                   "logging", "admin"]


def admin_raw(srv, data, **kw):
    return parse_response(raw_request(srv.admin_port, data, **kw))


def test_stats_counts_main_port_requests(velkora):
    srv = velkora()
    for _ in range(3):
        srv.get("/counted")
    status, headers, body = srv.admin("GET", "/stats")
    assert status == 200 and headers["content-type"] == "application/json"
    m = STATS_RE.match(body.decode())
    assert m, body
    assert int(m.group(1)) >= 3


def test_config_dump_never_shows_the_secret(velkora):
    srv = velkora(conf={"admin_secret": "hunter2-very-secret", "ddos_attack_threshold": 33,
                        "db_main_password": "dbpass-should-not-leak"})
    status, headers, body = srv.admin("GET", "/config", headers={"X-Admin-Secret": "hunter2-very-secret"})
    assert status == 200 and headers["content-type"] == "application/json"
    text = body.decode()
    assert "hunter2-very-secret" not in text and "dbpass-should-not-leak" not in text
    assert text.startswith('{\n  "server": {\n    "port": ') and text.endswith("\n  }\n}\n")
    doc = json.loads(text)
    assert list(doc) == CONFIG_SECTIONS
    assert doc["admin"]["secret_configured"] is True
    assert doc["ddos"]["attack_threshold"] == 33
    assert doc["server"]["port"] == srv.port
    assert doc["server"]["max_request_mb"] == 10


def test_admin_page_from_working_directory(velkora):
    page = "<!DOCTYPE html><html><body>console \u26a1</body></html>\n"
    srv = velkora(files={"web_admin.html": page})
    for path in ("", "/"):
        status, headers, body = srv.admin("GET", path)
        assert status == 200 and headers["content-type"] == "text/html"
        assert body == page.encode() and int(headers["content-length"]) == len(body)


def test_admin_page_missing_gives_the_placeholder(velkora):
    srv = velkora()
    status, headers, body = srv.admin("GET", "/")
    assert status == 200 and headers["content-type"] == "text/html" and "content-length" not in headers
    assert b"web_admin.html not found." in body


def test_address_check(velkora):
    srv = velkora()
    status, _, body = srv.admin("GET", "/stats", source="127.0.0.2")
    assert (status, body) == (403, b"Forbidden\n")
    assert srv.admin("GET", "/stats", source="127.0.0.1")[0] == 200

    srv2 = velkora(conf={"admin_allowed_ips": "127.0.0.1, 127.0.0.2"})
    assert srv2.admin("GET", "/stats", source="127.0.0.2")[0] == 200
    assert srv2.admin("GET", "/stats", source="127.0.0.3")[0] == 403


def test_secret_is_required_on_every_route(velkora):
    srv = velkora(conf={"admin_secret": "s3cret"})
    routes = [("GET", ""), ("GET", "/stats"), ("GET", "/config"), ("GET", "/ddos/stats"), ("GET", "/rules"),
              ("GET", "/cache/report"), ("POST", "/ddos/blacklist"), ("DELETE", "/cache/all"),
              ("DELETE", "/ddos/whitelist?ip=1.2.3.4"), ("GET", "/no/such/route"), ("PUT", "/stats")]
    for method, path in routes:
        assert srv.admin(method, path)[:3:2] == (401, b"Unauthorized\n"), (method, path)
        assert srv.admin(method, path, headers={"X-Admin-Secret": "wrong"})[0] == 401, (method, path)

    ok = [
        {"X-Admin-Secret": "s3cret"},
        {"X-Admin-Secret": "   s3cret   "},
        {"Authorization": "Bearer s3cret"},
        {"X-Admin-Secret": "x" * 300, "Authorization": "Bearer s3cret"},  # over-long header: bearer decides
    ]
    for h in ok:
        assert srv.admin("GET", "/stats", headers=h)[0] == 200, h
    refused = [
        {"X-Admin-Secret": "nope", "Authorization": "Bearer s3cret"},
        {"Authorization": "Bearer nope"},
        {"Authorization": "Basic s3cret"},
        {"X-Admin-Secret": "s3cre"},
    ]
    for h in refused:
        assert srv.admin("GET", "/stats", headers=h)[0] == 401, h
    # The DDoS stats route really ran behind the check (not just any 200).
    status, _, body = srv.admin("GET", "/ddos/stats", headers={"X-Admin-Secret": "s3cret"})
    assert status == 200 and json.loads(body)["status"] == "DISABLED"


def test_not_found_cases(velkora):
    srv = velkora()
    cases = [
        ("PUT", "/stats"), ("HEAD", "/stats"), ("PATCH", "/config"), ("get", "/stats"),
        ("GET", "/nope"), ("GET", "/stats/extra"), ("POST", "/stats"), ("DELETE", "/stats"),
        ("GET", "/ddos/blacklist"), ("POST", "/ddos/stats"),
    ]
    for method, path in cases:
        assert srv.admin(method, path)[:3:2] == (404, b"Not Found\n"), (method, path)
    # Outside the prefix.
    assert srv.admin("GET", "/stats", prefix="")[0] == 404
    assert srv.admin("GET", "/stats", prefix="/admin")[0] == 404
    # The query is not compared for exact routes.
    assert srv.admin("GET", "/stats?verbose=1")[0] == 200
    # Over-long method and path are refused, and the server keeps serving.
    assert srv.admin("X" * 60, "/stats")[0] == 404
    assert srv.admin("GET", "/stats?" + "a" * 600)[0] == 414
    assert srv.admin("GET", "/stats")[0] == 200


def test_custom_prefix(velkora):
    srv = velkora(conf={"admin_prefix": "/ops"})
    assert srv.admin("GET", "/stats", prefix="/ops")[0] == 200
    assert srv.admin("GET", "/stats")[0] == 404
    assert "Admin server listening on port %d - /ops" % srv.admin_port in srv.output()


def test_silent_and_slow_clients_do_not_block(velkora):
    srv = velkora()
    silent = [socket.create_connection(("127.0.0.1", srv.admin_port)) for _ in range(3)]
    try:
        t0 = time.time()
        assert srv.admin("GET", "/stats", timeout=10)[0] == 200
        assert time.time() - t0 < 2
        # A body that arrives in a second segment is still read whole.
        body = json.dumps({"ip": "10.9.9.9", "reason": "split"}).encode()
        s = socket.create_connection(("127.0.0.1", srv.admin_port))
        s.settimeout(10)
        s.sendall(b"POST /__cv_admin__/ddos/blacklist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                  % len(body))
        time.sleep(0.3)
        s.sendall(body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        status, _, answer = parse_response(data)
        assert status == 200 and json.loads(answer)["reason"] == "split"
    finally:
        for c in silent:
            c.close()


def test_cache_routes(velkora):
    srv = velkora()
    push = {"key": "user:42", "data": '{"name": "Ada"}'}
    status, headers, body = srv.admin("POST", "/cache/json", body=json.dumps(push))
    assert (status, body) == (200, b'{"status":"ok"}\n')
    assert srv.admin("POST", "/cache/json", body=json.dumps({"key": "other", "data": "x"}))[0] == 200

    status, headers, body = srv.admin("GET", "/cache/report")
    assert status == 200 and int(headers["content-length"]) == len(body)
    report = json.loads(body)
    assert {e["key"] for e in report["entries"]} == {"user:42", "other"}
    assert report["total_entries"] == 2

    for path, key in [("/url/stats", "total_urls"), ("/expiration", "total_entries"),
                      ("/cache/status", "status")]:
        status, headers, body = srv.admin("GET", path)
        assert status == 200 and key in json.loads(body), path
    _, _, body = srv.admin("GET", "/stats")
    assert STATS_RE.match(body.decode()).group(5) == "2"

    # Keys with quotes and a 1000-byte key do no harm: nothing else is deleted, the server goes on.
    assert srv.admin("DELETE", '/cache?key=user:42"}]')[0] == 404
    assert srv.admin("DELETE", "/cache?key=" + "k" * 1000)[0] == 414
    assert srv.admin("DELETE", "/cache?key=user:42")[:3:2] == (200, b"Deleted: user:42\n")
    assert srv.admin("DELETE", "/cache?key=user:42")[:3:2] == (404, b"Key not found\n")
    report = json.loads(srv.admin("GET", "/cache/report")[2])
    assert [e["key"] for e in report["entries"]] == ["other"]

    status, _, body = srv.admin("POST", "/cache/cleanup")
    assert status == 200 and re.fullmatch(rb'\{"status":"ok","cleaned":\d+\}\n', body)
    assert srv.admin("DELETE", "/cache/all")[:3:2] == (200, b"All cache cleared\n")
    assert json.loads(srv.admin("GET", "/cache/report")[2])["total_entries"] == 0

    for body, text in [("{oops", b"Invalid JSON\n"), ('{"key": "a"}', b"Missing key or data\n")]:
        assert srv.admin("POST", "/cache/json", body=body)[:3:2] == (400, text), body
    # No blank line after the head at all: the client stops sending instead.
    status, _, body = admin_raw(srv, b"POST /__cv_admin__/cache/json HTTP/1.1\r\nHost: 127.0.0.1\r\n", shutdown_write=True)
    assert (status, body) == (400, b"No body\n")


def test_routes_and_rules_listings(velkora):
    rules = "RULE: blocked\n  PATTERN: /blocked/*\n  ACTION: deny\n"
    srv = velkora(rules=rules)
    status, headers, body = srv.admin("GET", "/routes")
    assert status == 200 and "routes" in json.loads(body)
    status, headers, body = srv.admin("GET", "/rules")
    assert status == 200 and headers["content-type"] == "application/json"
    doc = json.loads(body)
    assert doc["status"] == "success"
    assert [r["pattern"] for r in doc["rules"]] == ["/blocked/*"]


def test_refused_addresses_are_closed_at_once(velkora):
    """Connections from addresses outside the list cost the admin thread nothing: twenty of them kept
    open and silent do not delay an allowed client."""
    srv = velkora()
    srv.admin("GET", "/stats")
    refused = []
    try:
        for _ in range(20):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", srv.admin_port))
            refused.append(s)
        t0 = time.time()
        assert srv.admin("GET", "/stats", timeout=10)[0] == 200
        assert time.time() - t0 < 1.5
        refused[0].settimeout(5)
        assert parse_response(read_all_closed(refused[0]))[:3:2] == (403, b"Forbidden\n")
    finally:
        for s in refused:
            s.close()


def read_all_closed(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def test_trickling_client_does_not_delay_others(velkora):
    srv = velkora()
    srv.admin("GET", "/stats")
    slow = socket.create_connection(("127.0.0.1", srv.admin_port))
    try:
        slow.sendall(b"GET /__cv_admin__/stats HTTP/1.1\r\n")
        time.sleep(0.2)  # its first bytes are in: a server that reads it to the end is now stuck on it
        for i in range(3):
            slow.sendall(b"X-Part: %d\r\n" % i)
            t0 = time.time()
            assert srv.admin("GET", "/stats", timeout=10)[0] == 200
            assert time.time() - t0 < 1.0
        slow.sendall(b"\r\n")  # the slow request, once whole, is answered too
        slow.settimeout(10)
        assert parse_response(read_all_closed(slow))[0] == 200
    finally:
        slow.close()


def test_unfinished_request_is_dropped_after_its_timeout(velkora):
    srv = velkora(conf={"client_timeout_ms": 500})
    srv.admin("GET", "/stats")
    for partial in [b"GET /__cv_admin__/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                    b"POST /__cv_admin__/ddos/blacklist HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"ip\": "]:
        s = socket.create_connection(("127.0.0.1", srv.admin_port))
        s.settimeout(10)
        t0 = time.time()
        s.sendall(partial)
        assert read_all_closed(s) == b"", partial  # closed without an answer
        assert 0.3 < time.time() - t0 < 3, partial
        s.close()
    assert srv.admin("GET", "/ddos/stats")[0] == 200


def test_dns_rebinding_and_cross_site_requests_are_refused(velkora):
    srv = velkora(conf={"admin_host": "admin.internal"})
    port = srv.admin_port
    srv.admin("POST", "/cache/json", body=json.dumps({"key": "keep", "data": "1"}))
    for host in ["evil.example", f"evil.example:{port}", f"127.0.0.1.evil.example:{port}", "localhost.evil"]:
        status, _, body = srv.admin("GET", "/config", headers={"Host": host})
        assert (status, body) == (403, b"Host not allowed\n"), host
    for host in [f"127.0.0.1:{port}", f"LOCALHOST:{port}", f"[::1]:{port}", "admin.internal", None]:
        assert srv.admin("GET", "/stats", headers={"Host": host})[0] == 200, host

    cross = [{"Origin": "http://evil.example"}, {"Origin": f"http://127.0.0.1:{srv.port}"},
             {"Origin": "null"}, {"Sec-Fetch-Site": "cross-site"}]
    for h in cross:
        assert srv.admin("DELETE", "/cache/all", headers=h)[:3:2] == (403, b"Cross-site request refused\n"), h
        assert srv.admin("POST", "/ddos/blacklist", headers=h, body='{"ip": "10.1.1.1"}')[0] == 403, h
    report = json.loads(srv.admin("GET", "/cache/report")[2])
    assert [e["key"] for e in report["entries"]] == ["keep"]  # nothing was deleted
    assert json.loads(srv.admin("GET", "/ddos/stats")[2])["blacklisted"] == 0
    # The console's own page (same origin) and non-browser clients still change state.
    same = {"Origin": f"http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"}
    assert srv.admin("DELETE", "/cache/all", headers=same)[0] == 200
    assert srv.admin("POST", "/ddos/blacklist", body='{"ip": "10.1.1.1"}')[0] == 200


def test_purge_key_is_percent_decoded(velkora):
    srv = velkora()
    for key in ["my key", "a&b=c", "plus+sign", "other"]:
        assert srv.admin("POST", "/cache/json", body=json.dumps({"key": key, "data": "1"}))[0] == 200
    assert srv.admin("DELETE", "/cache?key=my%20key")[:3:2] == (200, b"Deleted: my key\n")
    assert srv.admin("DELETE", "/cache?key=a%26b%3Dc")[:3:2] == (200, b"Deleted: a&b=c\n")
    assert srv.admin("DELETE", "/cache?key=plus%2Bsign")[:3:2] == (200, b"Deleted: plus+sign\n")
    # A NUL would cut the key to a shorter one and delete that entry instead.
    assert srv.admin("DELETE", "/cache?key=other%00tail")[:3:2] == (400, b"Invalid query\n")
    report = json.loads(srv.admin("GET", "/cache/report")[2])
    assert [e["key"] for e in report["entries"]] == ["other"]


def test_client_text_reaches_the_console_escaped(velkora):
    srv = velkora()
    key = "evil\u001b[2J\r\nADMIN PUSH: key=forged"
    assert srv.admin("POST", "/cache/json", body=json.dumps({"key": key, "data": "x"}))[0] == 200
    out = srv.output()
    assert "ADMIN PUSH: key=evil\\x1b[2J\\x0d\\x0aADMIN PUSH: key=forged" in out
    assert "\u001b" not in out
    assert not any(line.strip() == "ADMIN PUSH: key=forged" for line in out.splitlines())


def test_file_loads_are_confined_to_the_load_directories(velkora, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "ok.json").write_text('[{"id": 1, "t": "x"}]')
    (tmp_path / "outside.json").write_text('[{"id": 1, "t": "secret"}]')
    (data / "link.json").symlink_to(tmp_path / "outside.json")
    os.mkfifo(data / "pipe.json")
    srv = velkora(conf={"load_dirs": f"{tmp_path / 'elsewhere'}, {data}"})
    routes = [("/json/index", lambda f: {"collection": "c", "file": f}),
              ("/persistence/load_json", lambda f: {"index": "i", "file": f}),
              ("/quantum/load", lambda f: {"file": f})]
    cases = [
        ("/etc/passwd", 403, b"File outside load_dirs\n"),
        ("/proc/self/environ", 403, b"File outside load_dirs\n"),
        (str(tmp_path / "outside.json"), 403, b"File outside load_dirs\n"),
        (str(data / ".." / "outside.json"), 403, b"File outside load_dirs\n"),
        (str(data / "link.json"), 403, b"File outside load_dirs\n"),
        (str(data / "missing.json"), 404, b"File not found\n"),
        # A FIFO is refused at once: the admin thread is never held waiting for a writer.
        (str(data / "pipe.json"), 400, b"Not a regular file\n"),
        (str(data), 400, b"Not a regular file\n"),
    ]
    for route, body in routes:
        for path, status, text in cases:
            got = srv.admin("POST", route, body=json.dumps(body(path)), timeout=5)
            assert (got[0], got[2]) == (status, text), (route, path)
    assert srv.admin("GET", "/stats", timeout=5)[0] == 200
    got = srv.admin("POST", "/json/index", body=json.dumps({"collection": "c", "file": str(data / "ok.json")}))
    assert got[0:3:2] == (200, b'{"status":"ok","collection":"c"}\n')
