"""Answers that need no worker (cache hits, constant rule answers, the built-in API answer, refusals of
a whole head) are given by the thread that already holds the connection. They must be the same bytes
and counters as a worker's, keep the order of pipelined requests, and be served while every worker
is held by a backend that does not answer."""
import gzip
import json
import re
import socket
import threading
import time

import pytest

from helpers import error_answer, parse_response, raw_request
from test_connections import Conn

RULES = (
    "RULE: deny\n  PATTERN: /deny\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Blocked\n"
    "RULE: allow\n  PATTERN: /allow\n  ACTION: allow\n  RESPONSE_BODY: {\"ok\": true}\n"
    "RULE: hit\n  PATTERN: /hit\n  ACTION: allow\n  RESPONSE_BODY: {\"cached\": \"answer\"}\n  TTL: 300\n"
    "RULE: files\n  PATTERN: /files/*\n  ACTION: file\n  ROOT: .\n"
)
SMALL = bytes(range(256)) * 12 + b"end"  # a small file: read and sent by the thread holding the connection
FILES = {"files/small.bin": SMALL, "files/page.html": "<p>hello</p>\n", "files/big.bin": b"b" * 20000}


class HoldingBackend:
    """Accepts connections and never answers: each proxied request holds its worker."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(c)

    def wait_accepted(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.accepted) < n and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(self.accepted) >= n

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


@pytest.fixture
def held_server(velkora):
    """One worker in total, held by a request to a backend that never answers."""
    backend = HoldingBackend()

    def start(**conf):
        base = {"backend": f"127.0.0.1:{backend.port}", "backend_timeout_ms": 60000, "pool_max_pools": 1,
                "pool_prewarm": 1, "pool_elastic_enabled": 0}
        base.update(conf)
        srv = velkora(conf=base, rules=RULES, files=FILES)
        assert parse_response(raw_request(srv.port, b"GET /hit HTTP/1.1\r\nHost: a\r\n\r\n"))[0] == 200  # stored
        blocker = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
        blocker.sendall(b"GET /held HTTP/1.1\r\nHost: a\r\n\r\n")
        assert backend.wait_accepted(1), "the worker never reached the backend"
        start.blockers.append(blocker)
        return srv

    start.blockers = []
    yield start
    for b in start.blockers:
        b.close()
    backend.close()


def strip_dates(raw):
    return re.sub(rb"\r\n(Date|Age): [^\r]*", b"", raw)


def test_answers_without_blocking_work_are_served_while_the_only_worker_is_held(held_server):
    srv = held_server()
    cases = [
        (b"GET /hit HTTP/1.1\r\nHost: a\r\n\r\n", 200, b'{"cached": "answer"}'),
        (b"HEAD /hit HTTP/1.1\r\nHost: a\r\n\r\n", 200, b""),
        (b"GET /allow HTTP/1.1\r\nHost: a\r\n\r\n", 200, b'{"ok": true}'),
        (b"DELETE /deny HTTP/1.1\r\nHost: a\r\n\r\n", 403, b"Blocked\n"),
        (b"GET /api/x?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200, None),
        (b"GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400, b"Bad Request\n"),
        (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: a\r\n\r\n", 414, b"URI Too Long\n"),
        (b"GET /files/small.bin HTTP/1.1\r\nHost: a\r\n\r\n", 200, SMALL),
        (b"HEAD /files/page.html HTTP/1.1\r\nHost: a\r\n\r\n", 200, b""),
        (b"GET /files/none.txt HTTP/1.1\r\nHost: a\r\n\r\n", 404, b"Not Found\n"),
        (b"GET /files/.hidden HTTP/1.1\r\nHost: a\r\n\r\n", 403, b"Forbidden\n"),
    ]
    for request, status, body in cases:
        got = raw_request(srv.port, request, timeout=10)
        s, _, b = parse_response(got)
        assert s == status, (request[:40], got[:200])
        if body is not None:
            assert b == body, (request[:40], got[:200])
    # A head that arrives in two segments is answered by the loop that watched it.
    c = Conn(srv.port, timeout=10)
    c.send(b"GET /allow HTTP/1.1\r\n")
    time.sleep(0.05)  # lets the first segment reach the server on its own
    c.send(b"Host: a\r\n\r\n")
    assert c.answer()[:3:2] == (200, b'{"ok": true}')
    c.close()


def test_a_kept_connection_is_answered_inline_past_one_round(held_server):
    srv = held_server(keepalive_timeout=5)
    paths = ["/hit", "/allow", "/api/x?q=1"] * 8  # more than one round of inline answers
    c = Conn(srv.port, timeout=10)
    c.send(b"".join(b"GET " + p.encode() + b" HTTP/1.1\r\nHost: a\r\n\r\n" for p in paths))
    for p in paths:
        status, headers, body = c.answer()
        assert status == 200, p
        assert "connection" not in headers, p
        if p == "/hit":
            assert body == b'{"cached": "answer"}'
        elif p == "/allow":
            assert body == b'{"ok": true}'
    # Between requests the connection waits idle; the next one is answered inline again.
    assert c.get("/deny")[:3:2] == (403, b"Blocked\n")
    assert c.get("/allow", b"Connection: close\r\n")[0] == 200
    assert c.closed()
    c.close()


@pytest.fixture
def cached(velkora, backend):
    def start(**conf):
        base = {"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "keepalive_timeout": 5}
        base.update(conf)
        return velkora(conf=base, rules=RULES, files=FILES)
    return start


def stats(srv):
    return json.loads(srv.admin("GET", "/stats")[2])


def test_inline_and_worker_answers_are_the_same_bytes_and_counts(cached, backend):
    srv = cached()
    raw_request(srv.port, b"GET /page?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")  # stored
    # Alone on a fresh connection: answered by the accept thread.
    alone = raw_request(srv.port, b"GET /page?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    api_alone = raw_request(srv.port, b"GET /api/x?q=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    before = stats(srv)
    # Behind a backend request on the same connection: the worker that relayed it answers the rest.
    pair = raw_request(srv.port, b"GET /page?x=2 HTTP/1.1\r\nHost: a\r\n\r\n"
                                 b"GET /page?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                                 b"GET /api/x?q=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    after = stats(srv)
    first, _, rest = pair.partition(b"backend /page?x=2 #1")
    assert first.startswith(b"HTTP/1.1 200")
    hit_on_worker, api_on_worker = rest[: len(rest) - len(api_alone)], rest[len(rest) - len(api_alone):]
    # The kept connection leaves out "Connection: close" while it carries more requests.
    assert strip_dates(hit_on_worker) == strip_dates(alone).replace(b"Connection: close\r\n", b"")
    assert api_on_worker == api_alone
    assert b"X-Velkora-Version" in alone and b"backend /page?x=1 #1" in alone
    # Each request counted once: 3 requests, 1 hit, 2 misses (the /page?x=2 fetch and the API answer).
    assert after["total_requests"] - before["total_requests"] == 3
    assert after["cache_hits"] - before["cache_hits"] == 1
    assert after["cache_misses"] - before["cache_misses"] == 2
    assert backend.hits() == 2


def test_pipelined_requests_keep_their_order_across_inline_and_worker_answers(cached, backend):
    srv = cached()
    big = "/big?size=40000"  # a stored answer too large to send inline: a worker sends it
    assert len(parse_response(raw_request(srv.port, f"GET {big} HTTP/1.1\r\nHost: a\r\n"
                                                    "Connection: close\r\n\r\n".encode()))[2]) == 40000
    raw_request(srv.port, b"GET /hit HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")  # stored
    before = stats(srv)
    c = Conn(srv.port, timeout=10)
    c.send(b"GET /hit HTTP/1.1\r\nHost: a\r\n\r\n"        # inline cache hit
           b"GET /page?x=3 HTTP/1.1\r\nHost: a\r\n\r\n"   # backend: a worker
           b"GET /allow HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.answer()[2] == b'{"cached": "answer"}'
    assert c.answer()[2] == b"backend /page?x=3 #1"
    assert c.answer()[2] == b'{"ok": true}'
    c.send(f"GET {big} HTTP/1.1\r\nHost: a\r\n\r\n".encode())  # begun inline, finished by a worker
    status, headers, body = c.answer()
    assert (status, len(body), headers["x-powered-by"]) == (200, 40000, "Velkora")
    assert c.get("/deny")[:3:2] == (403, b"Blocked\n")
    c.close()
    after = stats(srv)
    assert after["total_requests"] - before["total_requests"] == 5
    assert after["cache_hits"] - before["cache_hits"] == 1 + 1  # /hit, then the large entry once
    assert after["cache_misses"] - before["cache_misses"] == 2  # /page?x=3 and /allow


def test_refusal_of_a_whole_head_closes_as_before(held_server):
    srv = held_server(keepalive_timeout=5)
    c = Conn(srv.port, timeout=10)
    c.send(b"GET /allow HTTP/1.1\r\nHost: a\r\n\r\nGET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.answer()[2] == b'{"ok": true}'
    expected = error_answer(400, "Bad Request").replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
    assert c.f.read(len(expected)) == expected
    assert c.closed()
    c.close()


def test_file_answers_are_the_same_bytes_inline_and_from_a_worker(cached, backend):
    srv = cached()
    etag = parse_response(raw_request(srv.port, b"GET /files/page.html HTTP/1.1\r\nHost: a\r\n"
                                                b"Connection: close\r\n\r\n"))[1]["etag"]
    # Small files, refusals and 304 are answered by the accept thread; a range, gzip negotiation and a
    # file over the inline cap go to a worker either way. Each must match what a worker sends for it.
    cases = [
        b"GET /files/small.bin HTTP/1.1\r\nHost: a\r\n",
        b"HEAD /files/small.bin HTTP/1.1\r\nHost: a\r\n",
        b"GET /files/page.html HTTP/1.1\r\nHost: a\r\nIf-None-Match: " + etag.encode() + b"\r\n",
        b"GET /files/small.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=10-19\r\n",
        b"GET /files/page.html HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n",
        b"GET /files/big.bin HTTP/1.1\r\nHost: a\r\n",
        b"GET /files/missing HTTP/1.1\r\nHost: a\r\n",
    ]
    for n, head in enumerate(cases):
        alone = raw_request(srv.port, head + b"Connection: close\r\n\r\n")
        marker = f"backend /w{n} #1".encode()
        pair = raw_request(srv.port, f"GET /w{n} HTTP/1.1\r\nHost: a\r\n\r\n".encode()
                           + head + b"Connection: close\r\n\r\n")
        assert marker in pair, head
        on_worker = pair.partition(marker)[2]
        assert on_worker == alone, head
    status, headers, body = parse_response(alone)
    assert status == 404 and alone == error_answer(404, "Not Found").replace(
        b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
    got = {h: parse_response(raw_request(srv.port, h + b"Connection: close\r\n\r\n")) for h in cases[:5]}
    assert got[cases[0]][0] == 200 and got[cases[0]][2] == SMALL
    assert got[cases[0]][1]["content-length"] == str(len(SMALL))
    assert got[cases[1]][0] == 200 and got[cases[1]][2] == b""
    assert got[cases[2]][0] == 304
    assert (got[cases[3]][0], got[cases[3]][2]) == (206, SMALL[10:20])
    assert gzip.decompress(got[cases[4]][2]) == b"<p>hello</p>\n"


def test_a_file_changed_on_disk_is_served_as_it_is_now(velkora):
    srv = velkora(rules=RULES, files=FILES)
    assert srv.get("/files/page.html")[2] == b"<p>hello</p>\n"
    path = srv.workdir / "files" / "page.html"
    with open(path, "wb") as f:
        f.write(b"changed, and longer than before\n")
    status, headers, body = srv.get("/files/page.html")
    assert (status, body) == (200, b"changed, and longer than before\n")
    assert headers["content-length"] == str(len(body))
