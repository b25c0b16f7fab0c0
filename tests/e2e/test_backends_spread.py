"""Requests spread over several backends through the relay: weights, least connections, down
backends skipped, 502 at once when every backend is down, passive marking and kept connections.
The backends count what they see (/__hits__); waits are on the admin route's figures."""
import socket
import threading
import time

import pytest

from helpers import http_request
from test_backends import FAST_CHECKS, backend_lines, backends, checked, report, wait_for  # noqa: F401

NO_CHECKS = {"health_check_enabled": 0}


def hits(b):
    return int(http_request(b.port, "GET", "/__hits__?path=" + "/spread")[2] or 0)


def spread(srv, n, path="/spread"):
    statuses = [srv.get(path)[0] for _ in range(n)]
    assert statuses == [200] * n, statuses


def test_weights_share_the_requests(velkora, backends):
    a, b, c = backends(3)
    srv = velkora(conf=NO_CHECKS, extra_conf=backend_lines((a, 1), (b, 3), (c, 2)))
    spread(srv, 120)
    got = [hits(x) for x in (a, b, c)]
    assert sum(got) == 120
    # Each thread that starts exchanges walks the whole smooth order: the shares hold to within a
    # few requests per thread.
    for share, want in zip(got, (20, 60, 40)):
        assert abs(share - want) <= 12, got
    entries = {e["address"]: e for e in report(srv)["backends"]}
    assert [entries[x.name]["picks"] for x in (a, b, c)] == got


def test_least_conn_avoids_a_busy_backend(velkora, backends):
    a, b = backends(2)
    srv = velkora(conf=dict(NO_CHECKS, backend_balance="least_conn"), extra_conf=backend_lines((a, 1), (b, 1)))
    slow = threading.Thread(target=lambda: srv.get("/slow?delay=3"))
    slow.start()
    # Wait until the slow request holds one backend.
    busy = wait_for(srv, lambda e: sum(x["active"] for x in e.values()) == 1, "one exchange in flight")
    held = next(name for name, e in busy.items() if e["active"] == 1)
    free = b if held == a.name else a
    spread(srv, 6)
    assert hits(free) == 6
    slow.join()


def test_down_backend_skipped_and_all_down_is_502_at_once(velkora, backends):
    a, b = backends(2)
    srv = velkora(conf=FAST_CHECKS, extra_conf=backend_lines((a, 1), (b, 1)))
    wait_for(srv, lambda e: checked(e[a.name], "up") and checked(e[b.name], "up"), "both up")
    b.stop()
    wait_for(srv, lambda e: checked(e[b.name], "down"), "b down")
    spread(srv, 10)
    assert hits(a) == 10
    a.stop()
    wait_for(srv, lambda e: checked(e[a.name], "down"), "a down")
    t = time.time()
    for _ in range(5):
        assert srv.get("/spread")[0] == 502
    assert time.time() - t < 2
    assert report(srv)["backends"][0]["picks"] == 10  # no pick, no connect while all are down
    a.start()
    wait_for(srv, lambda e: checked(e[a.name], "up"), "a up again")
    spread(srv, 3)


def test_passive_failures_mark_down_and_a_trial_brings_back(velkora, backends):
    a, b = backends(2)
    srv = velkora(conf=dict(NO_CHECKS, backend_max_fails=1, backend_fail_timeout=2),
                  extra_conf=backend_lines((a, 1), (b, 1)))
    a.stop()
    statuses = [srv.get("/spread")[0] for _ in range(10)]
    # The first exchange sent to the stopped backend fails; after that it gets nothing.
    assert statuses.count(502) <= 1 and hits(b) == statuses.count(200)
    entries = {e["address"]: e for e in report(srv)["backends"]}
    assert entries[a.name]["state"] == "down" and entries[a.name]["failures"] >= 1
    a.start()
    # After the period one trial request goes to it; answered, it is up again.
    deadline = time.time() + 15
    while report(srv)["backends"][0]["state"] != "up":
        assert time.time() < deadline, report(srv)
        assert srv.get("/spread")[0] in (200, 502)
        time.sleep(0.1)


class KeepAliveBackend:
    """Answers every request on a connection until the client closes it, counting connections."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.name = f"127.0.0.1:{self.port}"
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                _, _, data = data.partition(b"\r\n\r\n")
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


@pytest.mark.parametrize("keepalive", [32, 0])
def test_kept_connections_follow_backend_keepalive(velkora, keepalive):
    be = KeepAliveBackend()
    srv = velkora(conf=dict(NO_CHECKS, backend_keepalive=keepalive), extra_conf=f"backend = {be.name}\n")
    spread(srv, 6)
    entry = report(srv)["backends"][0]
    assert entry["active"] == 0
    if keepalive:
        # One request at a time: each finds the previous one's connection idle again.
        assert be.connections == 1 and entry["idle"] == 1
    else:
        assert be.connections == 6 and entry["idle"] == 0
    be.sock.close()
