"""The request path against the real backend: what the reader refuses, how a body is framed, which
requests the cache may answer or keep, and rules that hold whatever form the path takes."""
import socket
import threading
import time

import pytest

from helpers import error_answer, parse_response, read_all

PRIVATE_DENY = "RULE: priv\n  PATTERN: /private/*\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Denied here\n"
DENIED = (403, b"Denied here\n")
BAD = error_answer(400, "Bad Request")


def connect(port, timeout=15):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def proxied(velkora, backend):
    def start(rules="", **conf):
        base = {"backend": f"127.0.0.1:{backend.port}"}
        base.update(conf)
        return velkora(conf=base, rules=rules)
    return start


# --- what the cache may answer and keep ---------------------------------------------------------

def test_nul_in_the_decoded_path_is_refused_and_poisons_nothing(proxied, backend):
    srv = proxied(cache_mode="all")
    for target in (b"/api/x%00y", b"/api/x?y=%00"):
        assert srv.raw(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n") == BAD
    assert backend.hits() == 0
    assert srv.get("/api/x")[0::2] == (200, b"backend /api/x #1")


def test_only_get_and_head_use_the_cache_and_unsafe_success_drops_the_entry(proxied, backend):
    srv = proxied(cache_mode="all")
    steps = [
        # (method, answer number the backend gave; a repeated number is a cache hit)
        ("GET", 1), ("GET", 1), ("HEAD", None),
        ("OPTIONS", 2), ("GET", 1),           # safe: reaches the backend, the entry stays
        ("PUT", 3), ("GET", 4), ("GET", 4),   # accepted unsafe request: the next GET refetches
        ("PATCH", 5), ("GET", 6),
        ("DELETE", 7), ("GET", 8), ("GET", 8),
    ]
    for method, n in steps:
        status, _, body = srv.request(method, "/item")
        assert status == 200, method
        if n is not None:
            assert body == b"backend /item #%d" % n, method
    assert backend.hits("/item") == 8
    # A refused unsafe request (here: no backend, 502) leaves the entry alone.
    backend.proc.kill()
    backend.proc.wait()
    assert srv.request("DELETE", "/item")[0] == 502
    assert srv.get("/item")[0::2] == (200, b"backend /item #8")


def test_get_with_a_body_is_neither_answered_from_nor_stored_into_the_cache(proxied, backend):
    srv = proxied(cache_mode="all")
    assert srv.get("/echo-b")[0] == 200
    status, _, body = srv.request("GET", "/echo-b", body=b"abc")
    assert status == 200 and body.endswith(b"\r\n\r\nabc")  # the backend saw it, body included
    status, _, body = srv.request("HEAD", "/echo-b", body=b"abc")
    assert status == 200 and backend.hits("/echo-b") == 3
    # The answer to the GET with a body did not replace the entry.
    assert not srv.get("/echo-b")[2].endswith(b"abc")
    assert backend.hits("/echo-b") == 3


def test_large_request_buffers_are_given_back(proxied):
    # Every POST is denied after it was read whole: no backend, only the reader's buffers.
    srv = proxied(rules="RULE: all\n  PATTERN: *\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: no\n",
                  pool_prewarm=16)
    assert srv.get("/warm")[0] == 403
    before = rss_kib(srv.proc.pid)
    body = b"u" * (9 * 1024 * 1024)
    results = []

    def upload():
        results.append(srv.request("POST", "/up", body=body, timeout=60)[0])

    threads = [threading.Thread(target=upload) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [403] * 16
    grown = rss_kib(srv.proc.pid) - before
    assert grown < 40 * 1024, f"resident memory grew by {grown} KiB"


# --- request bodies and framing -----------------------------------------------------------------

def test_header_names_in_any_case_frame_the_body(proxied, backend):
    srv = proxied()
    body = bytes(range(256)) * 80  # 20480 bytes: more than the first read buffer
    s = connect(srv.port)
    s.sendall(b"POST /echo HTTP/1.1\r\nhost: a\r\ncontent-length: %d\r\n\r\n" % len(body))
    time.sleep(0.2)
    s.sendall(body)
    status, _, echoed = parse_response(read_all(s))
    s.close()
    assert status == 200
    assert echoed.endswith(b"\r\n\r\n" + body)
    assert b"content-length: 20480\r\n" in echoed.lower()


def test_cut_or_oversized_bodies_never_reach_the_backend(proxied, backend):
    srv = proxied(client_timeout_ms=1500)
    # The client stops after 3 of 10 bytes (half-close, then silence until the time-out).
    raw = srv.raw(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", shutdown_write=True)
    assert raw == BAD
    s = connect(srv.port)
    s.sendall(b"PUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nxyz")
    assert read_all(s) == BAD
    s.close()
    # Larger than the buffer: refused on its announced length, without waiting for the body.
    raw = srv.raw(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 12000000\r\n\r\nsome")
    assert parse_response(raw)[0::2] == (413, b"Payload Too Large\n")
    assert backend.hits() == 0


def test_expect_continue(proxied, backend):
    srv = proxied()
    s = connect(srv.port, timeout=5)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n")
    interim = b""
    while len(interim) < 25:
        interim += s.recv(25 - len(interim))
    assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
    s.sendall(b"e" * 5000)
    status, _, body = parse_response(read_all(s))
    s.close()
    assert status == 200 and body.endswith(b"\r\n\r\n" + b"e" * 5000)
    # A body that would be refused is not asked for.
    raw = srv.raw(b"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 20000000\r\n\r\n")
    assert parse_response(raw)[0::2] == (417, b"Expectation Failed\n")
    assert backend.hits() == 1


@pytest.mark.parametrize("head", [
    b"GET /echo HTTP/1.1\r\nHost : a\r\n\r\n",                 # blank between name and colon
    b"GET /echo HTTP/1.1\r\nHost\t: a\r\n\r\n",
    b"GET /echo HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  folded\r\n\r\n",  # obs-fold
    b"GET /echo HTTP/1.1\r\nHost: a\r\nX-A: 1\x00\r\n\r\n",     # NUL in a value
    b"GET /echo HTTP/1.1\r\nHost: a\r\nX-A: 1\r2\r\n\r\n",      # bare CR in a value
    b"GET /echo HTTP/1.1\nHost: a\n\n",                          # bare LF line endings
    b"GET /echo HTTP/1.1\r\nHost: a\n\r\n",
    b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
])
def test_malformed_heads_are_refused_at_once(proxied, backend, head):
    srv = proxied(client_timeout_ms=20000)  # a refusal must not wait for the time-out
    start = time.time()
    s = connect(srv.port, timeout=30)
    s.sendall(head)
    assert read_all(s) == BAD
    s.close()
    assert time.time() - start < 10
    assert backend.hits() == 0


def test_bytes_after_the_body_are_not_forwarded(proxied, backend):
    srv = proxied()
    raw = srv.raw(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                  b"GET /second HTTP/1.1\r\nHost: a\r\n\r\n")
    status, _, body = parse_response(raw)
    assert status == 200 and body.endswith(b"\r\n\r\nhello")
    assert b"/second" not in body
    assert backend.hits() == 1


def test_absolute_form_target_is_reduced_before_rules_keys_and_routing(proxied, backend):
    srv = proxied(rules=PRIVATE_DENY, cache_mode="all")
    raw = srv.raw(b"GET http://example.com/private/keys HTTP/1.1\r\nHost: a\r\n\r\n")
    assert parse_response(raw)[0::2] == DENIED
    status, _, body = parse_response(srv.raw(b"GET HTTP://origin.test/echo/abs?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"))
    assert status == 200
    assert body.startswith(b"GET /echo/abs?x=1 HTTP/1.1\r\n")
    assert b"Host: origin.test\r\n" in body
    # Same key as the origin-form request with that host: the second is a hit.
    status, _, again = parse_response(srv.raw(b"GET /echo/abs?x=1 HTTP/1.1\r\nHost: origin.test\r\n\r\n"))
    assert (status, again) == (200, body)
    assert backend.hits() == 1


def test_asterisk_target_is_answered_here_and_never_forwarded(proxied, backend):
    srv = proxied(cache_mode="all")
    status, headers, body = parse_response(srv.raw(b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"))
    assert (status, body) == (200, b"")
    assert "GET" in headers["allow"] and "OPTIONS" in headers["allow"]
    assert headers["content-length"] == "0"
    for method in (b"GET", b"HEAD", b"POST", b"DELETE"):
        assert srv.raw(method + b" * HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n") == BAD, method
    assert backend.hits() == 0


def test_plus_is_a_blank_only_in_the_query(velkora):
    srv = velkora(rules="RULE: files\n  PATTERN: *\n  ACTION: file\n  ROOT: ./public\n",
                  files={"public/a+b.txt": "plus", "public/a b.txt": "blank"})
    assert srv.get("/a+b.txt")[0::2] == (200, b"plus")
    assert srv.get("/a%20b.txt")[0::2] == (200, b"blank")


# --- rules that cannot be walked around ---------------------------------------------------------

def test_deny_holds_for_every_method_and_static_looking_names(proxied, backend):
    srv = proxied(rules=PRIVATE_DENY)
    for method, target in [("POST", "/private/keys"), ("PUT", "/private/keys"), ("GET", "/private/keys.css"),
                           ("GET", "/private/a.htm"), ("HEAD", "/private/logo.png"), ("DELETE", "/private/x.js")]:
        status, _, body = srv.request(method, target, body=b"p=1" if method in ("POST", "PUT") else b"")
        assert status == 403, (method, target)
    assert backend.hits() == 0
    assert srv.get("/public/keys.css")[0] == 200


@pytest.mark.parametrize("target", [
    "//private/keys", "/x/../private/keys", "/./private/./keys", "/%2e%2e/private/keys", "/x%2F..%2Fprivate/keys",
    "/private/keys?.css", "/private/keys?x=.htm", "/PUBLIC/../private//keys",
])
def test_rules_match_the_normalised_path(proxied, backend, target):
    srv = proxied(rules=PRIVATE_DENY)
    assert srv.get(target)[0::2] == DENIED
    assert backend.hits() == 0


ADMIN_RULES = (
    "RULE: admin\n  PATTERN: /admin\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Denied here\n"
    "RULE: bak\n  PATTERN: *.bak\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Denied here\n"
    "RULE: health\n  PATTERN: /health\n  ACTION: allow\n  RESPONSE_BODY: {\"up\": true}\n"
    "RULE: run\n  PATTERN: /run\n  ACTION: exec\n  COMMAND: echo ran\n"
)


@pytest.mark.parametrize("target", [
    "/admin?x=1", "/admin?", "/admin/", "/admin/.", "/ADMIN", "/Admin/", "/admin;jsessionid=1",
    "/db.bak?x=1", "/db.bak/", "/db.BAK", "/db.bak;v=2", "/dir;x/db.bak",
    "/private/keys?x=1", "/PRIVATE/keys", "/private;p=1/keys",
])
def test_deny_is_not_walked_around_by_query_case_trailing_slash_or_params(proxied, backend, target):
    srv = proxied(rules=ADMIN_RULES + PRIVATE_DENY)
    assert srv.get(target)[0::2] == DENIED
    assert backend.hits() == 0


def test_every_rule_matches_the_path_without_its_query(proxied, backend):
    srv = proxied(rules=ADMIN_RULES)
    for target in ("/health", "/health?x=1", "/health?"):
        assert srv.get(target)[0::2] == (200, b'{"up": true}'), target
    status, _, body = srv.get("/run?x=1")
    assert status == 200 and b'"executed"' in body
    # Only deny rules take the other spellings: an allow rule is exact.
    assert srv.get("/HEALTH")[0::2] == (200, b"backend /HEALTH #1")
    assert srv.get("/admins")[0::2] == (200, b"backend /admins #1")
    assert backend.hits() == 2


def test_query_never_makes_a_path_static(proxied, backend):
    # "*.css" is a default cache rule: "/open/keys?.css" is not a style sheet and is not kept.
    srv = proxied()
    first = srv.raw(b"GET /open/keys?.css HTTP/1.1\r\nHost: a\r\n\r\n")
    assert first.endswith(b"\r\n\r\nbackend /open/keys?.css #1"), first
    assert srv.get("/open/keys?.css")[2] == b"backend /open/keys?.css #2"


def test_long_targets_are_served_and_matched_whole(proxied, backend):
    srv = proxied(rules=PRIVATE_DENY)
    # The rules see the whole path up to the target limit.
    assert srv.get("/private/" + "k" * 4000)[0::2] == DENIED
    assert backend.hits() == 0
    for target in ("/open?q=" + "k" * 600, "/open/" + "k" * 4000, "/open?q=" + "k" * 4080):
        status, _, body = srv.get(target)
        assert (status, body) == (200, b"backend " + target.encode() + b" #1"), len(target)
    status, _, body = srv.get("/open?q=" + "k" * 4100)
    assert (status, body) == (414, b"URI Too Long\n")
    assert backend.hits() == 3
