"""The request pipeline end to end: route order (rules, static paths, POST, catch-all API answer,
backend), percent-decoding, counters, listener start-up lines and the SIGINT stop."""
import re
import signal
import time

from helpers import parse_response

SEARCH_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Cache: SEARCH\r\n"
                 b"Content-Length: 44\r\n\r\n"
                 b'{"data":[],"total":0,"page":1,"per_page":20}')

DENY_ALL = "RULE: deny-all\n  PATTERN: *\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Denied here\n"
DENIED = (403, b"Denied here\n")


def test_api_catch_all_answer_and_its_mended_form(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"}, rules="")
    # With "?" the fixed empty search answer, exact bytes, no server headers added.
    assert srv.raw(b"GET /api/other?x=1 HTTP/1.1\r\nHost: a\r\n\r\n") == SEARCH_ANSWER
    assert backend.hits() == 0
    # Without "?" nothing built-in serves it: the backend answers instead of an empty reply.
    status, _, body = srv.get("/api/other")
    assert (status, body) == (200, b"backend /api/other #1")
    assert backend.hits("/api/other") == 1


def test_route_order_with_a_deny_everything_rule(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"}, rules=DENY_ALL)
    # "deny" comes first for every method and every path, static-looking ones too.
    for method, target in [("GET", "/plain"), ("GET", "/style.css"), ("GET", "/"), ("GET", "/api/x?q=1"),
                           ("POST", "/plain"), ("PUT", "/style.css?v=3")]:
        status, _, body = srv.request(method, target, body=b"p=1" if method != "GET" else b"")
        assert (status, body) == DENIED, (method, target)
    assert backend.hits() == 0


def test_route_order_with_a_redirect_everything_rule(velkora, backend):
    rules = "RULE: away\n  PATTERN: *\n  ACTION: redirect\n  TARGET: /elsewhere\n"
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"}, rules=rules)
    moved = (302, b"")
    cases = [
        # (method, target, expected (status, body))
        ("GET", "/plain", moved),
        ("GET", "/style.css", (200, b"backend /style.css #1")),         # static-looking: backend first
        ("GET", "/IMG/Logo.PNG", (200, b"backend /IMG/Logo.PNG #1")),   # any letter case
        ("GET", "/docs/page.html", (200, b"backend /docs/page.html #1")),
        ("GET", "/", (200, b"backend / #1")),
        ("GET", "/style.css?v=2", (200, b"backend /style.css?v=2 #1")),  # the path decides, not the query
        ("GET", "/page?x=.css", moved),                                 # a query never makes a path static
        ("GET", "/api/x?q=1", moved),                                   # actions come before the API routes
        ("POST", "/plain", (200, b"backend /plain #1")),                # POST skips the other actions
        ("PUT", "/script.js?v=3", (200, b"backend /script.js?v=3 #1")),
    ]
    for method, target, want in cases:
        status, _, body = srv.request(method, target, body=b"p=1" if method != "GET" else b"")
        assert (status, body) == want, (method, target)


def test_non_get_methods_without_a_rule_go_to_the_backend(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"}, rules="")
    for method in ("PUT", "DELETE", "PATCH"):
        status, _, body = srv.request(method, "/api/x?q=1", body=b"d")
        assert (status, body) == (200, b"backend /api/x?q=1 #%d" % (1 + ("PUT", "DELETE", "PATCH").index(method)))


def test_rules_see_the_decoded_path_and_api_routes_the_raw_target(velkora, backend):
    rules = "RULE: priv\n  PATTERN: /priv\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Denied here\n"
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"}, rules=rules)
    assert srv.get("/pr%69v")[0::2] == DENIED
    assert srv.get("/priv")[0::2] == DENIED
    assert srv.get("/private")[0] == 200
    # "/api%2Fsearch?x" decodes to an /api/ path with "?": the catch-all answer.
    assert srv.raw(b"GET /api%2Fsearch?x HTTP/1.1\r\nHost: a\r\n\r\n") == SEARCH_ANSWER
    # "+" is a blank only in a query: the path reaches the backend as it was sent.
    status, _, body = srv.get("/echo+me")
    assert status == 200 and body.split(b"\r\n")[0] == b"GET /echo+me HTTP/1.1"


def test_counters_listeners_and_sigint_stop(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cpu_cores": 2, "cache_mode": "all"}, rules="")
    for _ in range(3):
        assert srv.get("/api/count?q=1")[0] == 200
    srv.raw(b"GET\r\n\r\n")             # refused before counting
    srv.raw(b"", shutdown_write=True)   # nothing sent: not a request
    assert srv.stop(signal.SIGINT) == 0
    out = srv.output()
    assert "✅ Socket 1 created" in out and "✅ Socket 2 created" in out
    assert re.search(r"🔥 Thread 0 \(core \d+\) listening on fd=\d+", out)
    assert re.search(r"🔥 Thread 1 \(core \d+\) listening on fd=\d+", out)
    assert "🔧 Prewarm distribution: 4 total → 2 per pool (×2 pools)" in out
    assert "✅ SO_REUSEPORT enabled with 2 threads" in out
    stats = out[out.index("=== VelKora Statistics ==="):]
    assert "Total requests: 3\n" in stats
    assert "Cache misses:   3\n" in stats


def test_sigint_while_requests_are_in_flight(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"}, rules="")
    import threading
    results = []

    def slow():
        results.append(srv.get("/slow?delay=1", timeout=15)[0])

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(0.3)
    start = time.time()
    assert srv.stop(signal.SIGINT) == 0
    t.join(15)
    assert time.time() - start < 15
    assert results == [200]  # the busy worker finished its answer before the pools were released


def test_per_rule_pinning_uses_usable_cores_only(velkora, backend):
    rules = ("RULE: list\n  PATTERN: /pin/list\n  TARGET: by-list\n  CPU_CORES: 1,99,0\n"
             "RULE: count\n  PATTERN: /pin/count\n  TARGET: by-count\n  CPU_COUNT: 5\n"
             "RULE: none\n  PATTERN: /pin/none\n  TARGET: by-none\n  CPU_CORES: 42\n")
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cpu_cores": 2, "cpu_affinity_enabled": 1},
                  rules=rules)
    for path in ("/pin/list", "/pin/count", "/pin/none"):
        status, _, body = srv.get(path)
        assert (status, body) == (200, b"backend %s #1" % path.encode())
    assert srv.stop() == 0
    out = srv.output()
    assert "[by-list] Affinity: cores 1,0\n" in out        # rule order kept, 99 is not usable
    assert "[by-count] Affinity: cores 0,1\n" in out       # min(5, 2 usable cores)
    assert "[by-none]" not in out                          # nothing usable: nothing done
