"""Request analytics through the real binary: a real backend, a real mapped file read back through
the documented layout by this file's own reader, the admin routes, restarts and a second server."""
import json
import os
import signal
import stat
import struct
import time

import pytest

from helpers import wait_port

HEADER = struct.Struct("<4sIQQQQqiII100s")
BUCKET = struct.Struct("<IHHIIIIQIIII")
ROUTE_HEAD = struct.Struct("<I64siiI")
ROUTE_TAIL = struct.Struct("<QQIIII")
EVENT = struct.Struct("<qIIII256sIIBB6sH38s")
ROUTES_AT, ROUTE_SIZE, EVENTS_AT = 160, 1264, 1264160
assert (HEADER.size, BUCKET.size, EVENT.size) == (160, 48, 336)
assert ROUTE_HEAD.size + 24 * BUCKET.size + ROUTE_TAIL.size == ROUTE_SIZE


def djb2(data):
    h = 5381
    for b in data:
        h = (h * 33 + (b - 256 if b > 127 else b)) & 0xFFFFFFFF
    return h


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def read_file(path):
    """The analytics file through the documented layout: header, route records, written events."""
    with open(path, "rb") as f:
        data = f.read()
    h = dict(zip(("magic", "version", "event_position", "events_offset", "routes_offset", "reserved",
                  "reset_time", "retention_days", "event_size", "route_count"), HEADER.unpack_from(data, 0)))
    routes = []
    for i in range(h["route_count"]):
        at = ROUTES_AT + i * ROUTE_SIZE
        rh, name, level, active, hourly_count = ROUTE_HEAD.unpack_from(data, at)
        buckets = [dict(zip(("date", "hour", "r0", "requests", "r1", "cache_hits", "cache_misses",
                             "total_time_us", "errors_4xx", "errors_5xx", "last_seen", "r2"),
                            BUCKET.unpack_from(data, at + 80 + k * 48))) for k in range(hourly_count)]
        req, total, e4, e5, last, _ = ROUTE_TAIL.unpack_from(data, at + 1232)
        routes.append(dict(hash=rh, name=cstr(name), level=level, active=active, hourly=buckets,
                           requests=req, total_time_us=total, errors_4xx=e4, errors_5xx=e5, last_seen=last))
    capacity = (len(data) - EVENTS_AT) // EVENT.size
    events = []
    for i in range(capacity):
        e = EVENT.unpack_from(data, EVENTS_AT + i * EVENT.size)
        if e[0] == 0:
            continue
        events.append(dict(slot=i, timestamp=e[0], date=e[1], hour=e[2], route_hash=e[3], path_hash=e[4],
                           path=cstr(e[5]), status=e[6], time_us=e[7], cache_hit=e[8], level=e[9], ua_hash=e[11]))
    return h, routes, events, capacity


def wait_for(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def admin_json(srv, path, method="GET", body=b""):
    status, headers, raw = srv.admin(method, path, body=body)
    assert status == 200, (path, status, raw)
    return json.loads(raw), headers


def total_events(srv):
    return admin_json(srv, "/analytics/stats")[0]["total_events"]


@pytest.fixture
def analytic(velkora, backend, tmp_path):
    """A server in front of the real backend with analytics on a 2 MB file in the test directory."""
    def start(extra="", watchdog=False, **conf):
        base = {"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "analytics_enabled": 1,
                "analytics_mmap_file": str(tmp_path / "analytics.bin"), "analytics_mmap_size_mb": 2}
        base.update(conf)
        return velkora(conf=base, watchdog=watchdog,
                       extra_conf="analytics_watch = /app/* full\nanalytics_watch = /api/* detailed\n"
                       "analytics_ignore = /app/health\n" + extra)
    return start


def test_request_mix_lands_in_the_file_as_the_admin_api_reports_it(analytic, tmp_path):
    srv = analytic()
    # The 2nd and 3rd /app/users are cache hits; /api/items?page=2 gets the built-in API answer.
    mix = [("/app/users", 200), ("/app/users", 200), ("/app/users", 200),
           ("/app/missing?status=404", 404), ("/app/fail?status=503", 503), ("/api/items?page=2", 200)]
    for path, want in mix:
        status, _, _ = srv.get(path, headers={"User-Agent": "pytest-agent"})
        assert status == want, path
    assert srv.get("/app/health")[0] == 200  # ignored
    assert srv.get("/other")[0] == 200       # not watched
    assert wait_for(lambda: total_events(srv) == len(mix)), srv.output()[-2000:]

    h, routes, events, capacity = read_file(tmp_path / "analytics.bin")
    assert stat.S_IMODE(os.stat(tmp_path / "analytics.bin").st_mode) == 0o600
    assert (h["magic"], h["version"], h["events_offset"], h["routes_offset"], h["event_size"]) == \
        (b"YLNA", 1, EVENTS_AT, ROUTES_AT, 336)
    assert capacity == 2479 and h["event_position"] == len(mix) and h["route_count"] == 4

    # A worker records after its answer is sent, so the next request can be recorded first: the
    # file holds the same events, in any order.
    assert sorted((e["path"], e["status"], e["cache_hit"]) for e in events) == sorted(
        [(p, s, 0) for p, s in mix[3:]] + [("/app/users", 200, 0), ("/app/users", 200, 1), ("/app/users", 200, 1)])
    for e in events:
        assert e["path_hash"] == e["route_hash"] == djb2(e["path"].encode())
        assert e["level"] == (1 if e["path"].startswith("/api/") else 2)
        assert e["ua_hash"] == djb2(b"pytest-agent") & 0xFFFF
        assert e["date"] == int(time.strftime("%Y%m%d", time.localtime(e["timestamp"])))
        assert e["hour"] == time.localtime(e["timestamp"]).tm_hour

    by_name = {r["name"]: r for r in routes}
    users = by_name["/app/users"]
    assert users["requests"] == 3 and users["hourly"][0]["cache_hits"] == 2 and users["hourly"][0]["cache_misses"] == 1
    assert by_name["/app/missing?status=404"]["errors_4xx"] == 1
    assert by_name["/app/missing?status=404"]["hourly"][0]["errors_4xx"] == 1
    assert by_name["/app/fail?status=503"]["errors_5xx"] == 1
    assert sum(r["requests"] for r in routes) == len(events)

    stats, headers = admin_json(srv, "/analytics/stats")
    assert "content-length" in headers
    assert list(stats) == ["status", "total_events", "message", "routes", "total"]
    assert [r["name"] for r in stats["routes"]] == [r["name"] for r in routes]
    for doc, rec in zip(stats["routes"], routes):
        assert doc["requests"] == rec["requests"] and doc["errors_4xx"] == rec["errors_4xx"]
        assert doc["avg_time_ms"] == pytest.approx(rec["total_time_us"] / rec["requests"] / 1000)

    top, _ = admin_json(srv, "/analytics/top-routes?limit=1")
    assert top == {"routes": [{"name": "/app/users", "level": 2, "requests": 3}], "total": 1}
    errors, _ = admin_json(srv, "/analytics/error-routes")
    assert sorted(r["name"] for r in errors["routes"]) == ["/app/fail?status=503", "/app/missing?status=404"]
    slow, _ = admin_json(srv, "/analytics/slow-routes?limit=10&level=2")
    assert slow["total"] == 3  # /api/items is watched at level 1
    hourly, _ = admin_json(srv, "/analytics/hourly?route=/app/users")
    b = users["hourly"][0]
    assert hourly["total_hours"] == 1
    assert hourly["hours"][0]["hour"] == b["hour"] and hourly["hours"][0]["cache_hits"] == 2
    # A route holding "?" and "=" is found when sent percent-encoded.
    hourly, _ = admin_json(srv, "/analytics/hourly?route=/app/missing%3Fstatus%3D404")
    assert hourly["total_hours"] == 1 and hourly["hours"][0]["errors_4xx"] == 1


def test_admin_routes_answer_their_documented_errors(analytic):
    srv = analytic()
    cases = [
        ("GET", "/analytics/hourly", b"", 400, b"Missing route parameter"),
        ("GET", "/analytics/hourly?route=", b"", 400, b"Missing route parameter"),
        ("DELETE", "/analytics/cleanup", b"", 400, b"Missing days parameter"),
        ("POST", "/analytics/watch", b"", 400, b"No body"),
        ("POST", "/analytics/watch", b"{nope", 400, b"Invalid JSON"),
        ("POST", "/analytics/watch", b'{"level": "full"}', 400, b"Missing pattern"),
        ("POST", "/analytics/watch", b'{"pattern": 5}', 400, b"Missing pattern"),
        ("POST", "/analytics/ignore", b"[1]", 400, b"Invalid JSON"),
    ]
    for method, path, body, want, text in cases:
        status, _, raw = srv.admin(method, path, body=body)
        assert (status, raw) == (want, text + b"\n"), (method, path, body)

    for query, deleted in [("days=0", -1), ("days=-1", -1), ("days=abc", -1), ("days=3", 0)]:
        status, headers, raw = srv.admin("DELETE", "/analytics/cleanup?" + query)
        assert status == 200 and "content-length" not in headers
        assert json.loads(raw) == {"status": "ok", "deleted": deleted, "days": int(query[5:]) if deleted == 0 or query[5:].lstrip("-").isdigit() else 0}
    for query in ("limit=abc", "limit=-5", "limit=0"):
        assert admin_json(srv, "/analytics/top-routes?" + query)[0]["total"] == 0
    assert admin_json(srv, "/analytics/slow-routes?level=9")[0] == {"routes": [], "total": 0}

    # Patterns are echoed escaped and stored cut to 255.
    status, _, raw = srv.admin("POST", "/analytics/watch", body=b'{"pattern": "/q\\"x*", "level": "detailed"}')
    assert status == 200 and json.loads(raw) == {"status": "ok", "pattern": '/q"x*', "level": "detailed"}
    status, _, raw = srv.admin("POST", "/analytics/ignore", body=json.dumps({"pattern": "/" + "p" * 299}).encode())
    assert status == 200 and json.loads(raw)["pattern"] == "/" + "p" * 254
    assert "[ANALYTICS] Watch: /q\"x* (level=1)" in srv.output()

    # Hostile paths: names cut, every answer still parses.
    routed = 0
    for path in ['/app/"q\\', "/app/%01%1f", "/app/%ff%fe", "/app/" + "z" * 3000]:
        routed += srv.get(path)[0] not in (400, 414)
    assert routed >= 3 and wait_for(lambda: total_events(srv) == routed)
    for route in ("/analytics/stats", "/analytics/top-routes", "/analytics/slow-routes", "/analytics/error-routes"):
        doc, _ = admin_json(srv, route)
        assert all(len(r["name"].encode()) <= 63 * 3 for r in doc["routes"])
    status, _, raw = srv.admin("DELETE", "/analytics/clear-all")
    assert status == 200 and json.loads(raw) == {"status": "ok", "cleared": 0}
    assert total_events(srv) == 0


def test_every_route_is_disabled_without_analytics(velkora):
    srv = velkora()
    want = {"status": "disabled", "message": "Analytics not initialized"}
    for method, path in [("GET", "/analytics/stats"), ("GET", "/analytics/top-routes"),
                         ("GET", "/analytics/slow-routes"), ("GET", "/analytics/error-routes"),
                         ("GET", "/analytics/hourly?route=/x"), ("DELETE", "/analytics/cleanup?days=1"),
                         ("DELETE", "/analytics/clear-all"), ("POST", "/analytics/watch"),
                         ("POST", "/analytics/ignore")]:
        status, headers, raw = srv.admin(method, path, body=b'{"pattern": "/x"}')
        assert status == 200 and json.loads(raw) == want and headers["content-length"] == str(len(raw))


def test_counting_continues_after_sigint_and_sigkill(analytic, tmp_path):
    srv = analytic()
    for _ in range(3):
        srv.get("/api/a")
    assert wait_for(lambda: total_events(srv) == 3)
    srv.stop(signal.SIGINT)

    srv = analytic()
    for _ in range(2):
        srv.get("/api/a")
    assert wait_for(lambda: total_events(srv) == 5)
    h, routes, events, _ = read_file(tmp_path / "analytics.bin")
    assert h["event_position"] == 5 and routes[0]["requests"] == 5 and [e["slot"] for e in events] == list(range(5))
    srv.stop(signal.SIGINT)

    # Under the supervisor: the server is killed once the requests are recorded; its successor
    # finds every record in the file.
    srv = analytic()
    for _ in range(4):
        srv.get("/api/b", headers={"User-Agent": "k"})
    assert wait_for(lambda: total_events(srv) == 9)
    srv.stop(signal.SIGKILL)
    h, routes, events, _ = read_file(tmp_path / "analytics.bin")
    assert h["event_position"] == 9 and len(events) == 9
    assert {r["name"]: r["requests"] for r in routes} == {"/api/a": 5, "/api/b": 4}
    srv = analytic()
    assert total_events(srv) == 9
    srv.get("/api/b")
    assert wait_for(lambda: total_events(srv) == 10)
    assert read_file(tmp_path / "analytics.bin")[2][-1]["slot"] == 9


def server_children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def test_records_survive_sigkill_of_the_supervised_server(analytic, tmp_path):
    """The supervisor restarts a server killed with SIGKILL; nothing it recorded is lost, because every
    record is in the shared mapping the moment it is counted, and the successor appends after it."""
    srv = analytic(watchdog=True)
    first = wait_for(lambda: server_children(srv.proc.pid))
    assert len(first) == 1
    sent = [f"/app/k{i}?n={i}" for i in range(12)] + ["/app/missing?status=404"]
    for path in sent:
        srv.get(path, headers={"User-Agent": "sigkill-test"})
    assert wait_for(lambda: total_events(srv) == len(sent))
    before = read_file(tmp_path / "analytics.bin")

    os.kill(first[0], signal.SIGKILL)
    second = wait_for(lambda: [c for c in server_children(srv.proc.pid) if c != first[0]], 15)
    assert second, srv.output()[-2000:]
    assert wait_for(lambda: "[ANALYTICS] Initialized" in srv.output().split("Restarting in 2 seconds")[-1], 15)
    assert wait_port(srv.admin_port, timeout=30, proc=srv.proc)
    assert "Header invalid" not in srv.output()

    h, routes, events, _ = read_file(tmp_path / "analytics.bin")
    assert (h, routes, events) == before[:3]
    assert sorted((e["path"], e["status"]) for e in events) == sorted(
        (p, 404 if "status=404" in p else 200) for p in sent)
    assert total_events(srv) == len(sent)
    assert srv.get("/app/k0?n=0")[0] == 200
    assert wait_for(lambda: total_events(srv) == len(sent) + 1)
    h, routes, events, _ = read_file(tmp_path / "analytics.bin")
    assert events[-1]["slot"] == len(sent) and events[-1]["path"] == "/app/k0?n=0"
    assert {r["name"]: r["requests"] for r in routes}["/app/k0?n=0"] == 2
    os.kill(second[0], signal.SIGINT)
    assert srv.proc.wait(timeout=30) == 0


def test_invalid_header_resets_and_a_second_server_is_refused(analytic, tmp_path):
    path = tmp_path / "analytics.bin"
    path.write_bytes(b"YLNA" + struct.pack("<I", 1) + b"\0" * 44 + struct.pack("<I", 999) + b"\0" * 104)
    os.chmod(path, 0o644)
    srv = analytic()
    assert "[ANALYTICS] Header invalid — reinitializing mmap" in srv.output()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    srv.get("/api/x")
    assert wait_for(lambda: total_events(srv) == 1)

    second = analytic()
    out = second.output()
    assert f"[ANALYTICS] {path} is in use by another process" in out and "❌ Analytics initialization failed" in out
    assert admin_json(second, "/analytics/stats")[0]["status"] == "disabled"
    second.get("/api/x")
    assert total_events(srv) == 1 and read_file(path)[0]["event_position"] == 1


@pytest.mark.parametrize("size,where,message", [
    (0, "file", "[ANALYTICS] mmap too small (0 B) — need at least 1264496"),
    (1, "file", "[ANALYTICS] mmap too small (1048576 B) — need at least 1264496"),
    (-3, "file", "[ANALYTICS] mmap too small"),
    (2, "missing/dir/a.bin", "[ANALYTICS] open("),
    (2, ".", "[ANALYTICS] open("),
])
def test_unusable_settings_leave_analytics_off(velkora, tmp_path, size, where, message):
    srv = velkora(conf={"analytics_enabled": 1, "analytics_mmap_size_mb": size,
                        "analytics_mmap_file": str(tmp_path / where)})
    out = srv.output()
    assert message in out and "❌ Analytics initialization failed" in out
    assert admin_json(srv, "/analytics/stats")[0]["status"] == "disabled"
