"""Kept-alive backend connections, seen from a scripted backend that counts connections and
requests (tests/e2e/scripted_backend.py): reuse, the one retry of a request the backend never
answered, and the answers after which a connection is never used again."""
import socket

import pytest


@pytest.fixture
def proxied(velkora, scripted_backend):
    def start(**conf):
        base = {"backend": f"127.0.0.1:{scripted_backend.port}", "keepalive_timeout": 5}
        base.update(conf)
        return velkora(conf=base)
    return start


class KeptClient:
    """One kept client connection, so that its requests stay on one connection loop (and its pool)."""

    def __init__(self, srv):
        self.s = socket.create_connection(("127.0.0.1", srv.port), timeout=15)
        self.buf = b""

    def request(self, method, target, body=b""):
        self.s.sendall(f"{method} {target} HTTP/1.1\r\nHost: a\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                       + body)
        while b"\r\n\r\n" not in self.buf:
            b = self.s.recv(65536)
            assert b, "connection closed before an answer"
            self.buf += b
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = next(int(ln.split(":", 1)[1]) for ln in lines if ln.lower().startswith("content-length:"))
        while len(self.buf) < length:
            b = self.s.recv(65536)
            assert b, "connection closed inside an answer"
            self.buf += b
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split(" ")[1]), body


def conn_of(backend, target):
    [req] = backend.requests(target)
    return req["conn"]


def test_requests_reuse_one_backend_connection(proxied, scripted_backend):
    srv = proxied()
    client = KeptClient(srv)
    for i in range(5):
        assert client.request("GET", f"/ok/{i}") == (200, f"ok /ok/{i}".encode())
    st = scripted_backend.stats()
    assert st["connections"] == 1 and len(st["requests"]) == 5
    assert st["closed"] == []
    # Requests on client connections of their own find a kept connection too: at most one per
    # connection loop (cpu_cores = 2).
    for i in range(6):
        assert srv.get(f"/ok/single{i}")[0] == 200
    assert scripted_backend.stats()["connections"] <= 2


def test_reuse_off_opens_and_closes_a_connection_per_request(proxied, scripted_backend):
    srv = proxied(backend_keepalive=0)
    for i in range(3):
        assert srv.get(f"/ok/{i}")[0] == 200
    conns = [r["conn"] for r in scripted_backend.requests()]
    assert conns == [1, 2, 3]
    for c in conns:
        assert scripted_backend.wait_closed(c)


def test_idle_connection_is_closed_after_its_timeout(proxied, scripted_backend):
    srv = proxied(backend_keepalive_timeout=1)
    assert srv.get("/ok/a")[0] == 200
    assert scripted_backend.wait_closed(conn_of(scripted_backend, "/ok/a"), timeout=10)
    assert srv.get("/ok/b")[0] == 200
    assert conn_of(scripted_backend, "/ok/b") != conn_of(scripted_backend, "/ok/a")


def test_get_on_a_connection_the_backend_dropped_is_retried_once(proxied, scripted_backend):
    client = KeptClient(proxied())
    assert client.request("GET", "/ok/first")[0] == 200
    scripted_backend.set_mode("drop")  # a used connection is closed on its next request, unanswered
    assert client.request("GET", "/ok/second") == (200, b"ok /ok/second")
    tries = scripted_backend.requests("/ok/second")
    assert [t["dropped"] for t in tries] == [True, False]
    assert tries[0]["conn"] == conn_of(scripted_backend, "/ok/first") != tries[1]["conn"]


def test_post_is_never_sent_twice(proxied, scripted_backend):
    client = KeptClient(proxied())
    assert client.request("GET", "/ok/first")[0] == 200
    scripted_backend.set_mode("drop")
    status, body = client.request("POST", "/post/order", b"pay=1")
    [sent] = scripted_backend.requests("/post/order")  # exactly once, whatever connection it took
    if sent["dropped"]:
        assert status == 502
    else:
        assert (status, body) == (200, b"POST 5")


def test_retry_happens_only_once(proxied, scripted_backend):
    # The backend drops every request: the kept connection's try and the one retry on a new
    # connection, then the client gets a 502.
    client = KeptClient(proxied())
    assert client.request("GET", "/ok/first")[0] == 200
    scripted_backend.set_mode("drop_all")
    assert client.request("GET", "/ok/second")[0] == 502
    tries = scripted_backend.requests("/ok/second")
    assert len(tries) == 2 and tries[0]["conn"] != tries[1]["conn"]


@pytest.mark.parametrize("target", ["/closehdr/a", "/long/a"])
def test_connection_after_close_or_overlong_answer_is_not_reused(proxied, scripted_backend, target):
    # /closehdr says "Connection: close" but leaves the connection open; /long sends bytes beyond its
    # length. Either way the backend keeps reading and would see a reuse.
    srv = proxied()
    assert srv.get(target)[0] == 200
    first = conn_of(scripted_backend, target)
    assert scripted_backend.wait_closed(first)
    assert srv.get("/ok/next")[0] == 200
    assert conn_of(scripted_backend, "/ok/next") != first
    assert not any(r["conn"] == first for r in scripted_backend.requests() if r["target"] != target)


def test_answer_not_read_to_its_end_is_not_reused(proxied, scripted_backend):
    # The client leaves after the head of a large answer: the relay stops and its backend connection,
    # with the rest of the body still on the way, is closed.
    srv = proxied()
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    s.sendall(b"GET /ok/big?size=50000000 HTTP/1.1\r\nHost: a\r\n\r\n")
    assert s.recv(65536).startswith(b"HTTP/1.1 200")
    s.close()
    big = conn_of(scripted_backend, "/ok/big?size=50000000")
    assert scripted_backend.wait_closed(big, timeout=20)
    assert srv.get("/ok/next")[0] == 200
    assert conn_of(scripted_backend, "/ok/next") != big
