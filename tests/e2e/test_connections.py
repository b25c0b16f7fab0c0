"""Connection handling against the real binary: slow and silent clients never hold workers, a backend
that never answers does not stop the other routes, and opt-in keep-alive (persistence rules,
pipelining, limits, time-outs, desync cases, idle connections, shutdown)."""
import os
import resource
import signal
import socket
import time

import pytest

from helpers import error_answer, wait_port

# The sanitizer run is several times slower and holds more memory per thread: the load tests keep
# their shape with fewer clients there.
SANITIZER = "ASAN_OPTIONS" in os.environ
SLOW_CLIENTS = 500 if SANITIZER else 2000
SILENT_REQUESTS = 100 if SANITIZER else 300
IDLE_CONNECTIONS = 1500 if SANITIZER else 5000
# The goal is 100 ms; the bound asserted must hold on a loaded 2-core machine under ASan.
SERVED_WITHIN = 2.0

PAGE = b"<html>" + b"a" * 4000 + b"</html>"
RULES = (
    "RULE: deny\n  PATTERN: /deny\n  ACTION: deny\n  STATUS: 403\n  MESSAGE: Blocked\n"
    "RULE: allow\n  PATTERN: /allow\n  ACTION: allow\n  RESPONSE_BODY: {\"ok\": true}\n"
    "RULE: hit\n  PATTERN: /hit\n  ACTION: allow\n  RESPONSE_BODY: {\"cached\": \"answer\"}\n  TTL: 300\n"
    "RULE: files\n  PATTERN: /pub/*\n  ACTION: file\n  ROOT: .\n"
)
FILES = {"pub/page.html": PAGE}


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def workers(pid):
    return sum(1 for n in thread_names(pid) if n == "vkr-worker")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Conn:
    """One client connection that reads answers one at a time by their framing."""

    def __init__(self, port, timeout=15):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.f = self.s.makefile("rb")

    def send(self, data):
        self.s.sendall(data)

    def get(self, path, extra=b"", version=b"HTTP/1.1"):
        self.send(b"GET " + path.encode() + b" " + version + b"\r\nHost: a\r\n" + extra + b"\r\n")
        return self.answer()

    def answer(self):
        status_line = self.f.readline()
        if not status_line:
            return 0, {}, b""
        status = int(status_line.split()[1])
        headers = {}
        while True:
            line = self.f.readline()
            assert line, "head cut short"
            if line == b"\r\n":
                break
            k, v = line.decode("latin-1").split(":", 1)
            headers.setdefault(k.strip().lower(), v.strip())
        if "content-length" in headers:
            body = self.f.read(int(headers["content-length"]))
        elif headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self.f.readline().split(b";")[0], 16)
                chunk = self.f.read(size + 2)
                if size == 0:
                    break
                body += chunk[:-2]
        else:
            body = self.f.read()
        return status, headers, body

    def closed(self, timeout=10):
        """True when the server closed the connection (EOF) within `timeout`."""
        self.s.settimeout(timeout)
        try:
            return self.f.read(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.f.close()
        self.s.close()


def timed_get(port, path):
    t0 = time.monotonic()
    c = Conn(port)
    status, _, body = c.get(path, b"Connection: close\r\n")
    c.close()
    return status, body, time.monotonic() - t0


def check_routes_served(port, results):
    """Cache hit, rule answer and file, each within the bound; records the slowest."""
    for path, want in (("/hit", 200), ("/allow", 200), ("/pub/page.html", 200), ("/deny", 403)):
        status, body, took = timed_get(port, path)
        assert status == want, (path, status, body)
        assert took < SERVED_WITHIN, (path, took)
        results.append(took)


def open_sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def test_slow_header_clients_and_a_silent_backend_never_stop_the_other_routes(velkora):
    raise_nofile(SLOW_CLIENTS + SILENT_REQUESTS + 2000)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4096)  # never accepts: each proxied request waits for the backend time-out
    budget = 64 + SILENT_REQUESTS + 100
    srv = velkora(conf={"backend": f"127.0.0.1:{silent.getsockname()[1]}", "backend_timeout_ms": 60000,
                        "pool_max_threads_total": budget},
                  rules=RULES, files=FILES)
    timed_get(srv.port, "/hit")  # stores the rule's answer: later requests are cache hits
    held = []
    latencies = []
    try:
        # Slow clients: each sends part of a head and then nothing more.
        for _ in range(SLOW_CLIENTS):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            s.sendall(b"GET /allow HTTP/1.1\r\nHost: a\r\n")
            held.append(s)
        check_routes_served(srv.port, latencies)
        # Requests to the backend that never answers, each holding a worker.
        for _ in range(SILENT_REQUESTS):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            s.sendall(b"GET /page HTTP/1.1\r\nHost: a\r\n\r\n")
            held.append(s)
        # Each waits on a loop with its backend socket: both descriptors open, no worker held.
        deadline = time.monotonic() + 60
        while open_sockets(srv.proc.pid) < 2 * SILENT_REQUESTS and time.monotonic() < deadline:
            time.sleep(0.1)
        assert open_sockets(srv.proc.pid) >= 2 * SILENT_REQUESTS
        for _ in range(3):
            check_routes_served(srv.port, latencies)
        assert workers(srv.proc.pid) < SILENT_REQUESTS // 4  # the waits took no threads
        # The slow heads still arrive whole: one completed now is answered.
        held[0].sendall(b"\r\n")
        held[0].settimeout(10)
        assert held[0].recv(12) == b"HTTP/1.1 200"
        print(f"\nserved under load: max {max(latencies) * 1000:.1f} ms, "
              f"median {sorted(latencies)[len(latencies) // 2] * 1000:.1f} ms, "
              f"workers {workers(srv.proc.pid)}/{budget}")
    finally:
        for s in held:
            s.close()
        silent.close()


def test_a_head_that_never_completes_gets_400_after_the_client_time_out(velkora):
    srv = velkora(conf={"client_timeout_ms": 1000})
    c = Conn(srv.port)
    t0 = time.monotonic()
    for part in (b"GET /x HTTP/1.1\r\n", b"Host: a\r\n"):  # each byte resets no per-read timer
        c.send(part)
        time.sleep(0.4)
    assert c.s.recv(4096) == error_answer(400, "Bad Request")
    assert c.closed()
    assert time.monotonic() - t0 < 8
    silent = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    assert silent.recv(10) == b""  # nothing sent: closed without an answer
    silent.close()


def test_default_serves_one_request_per_connection(velkora):
    srv = velkora(rules=RULES)
    c = Conn(srv.port)
    c.send(b"GET /allow HTTP/1.1\r\nHost: a\r\n\r\nGET /deny HTTP/1.1\r\nHost: a\r\n\r\n")
    status, _, body = c.answer()
    assert (status, body) == (200, b'{"ok": true}')
    assert c.closed()
    c.close()


@pytest.fixture
def kept(velkora, backend):
    def start(**conf):
        base = {"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "keepalive_timeout": 5}
        base.update(conf)
        return velkora(conf=base, rules=RULES, files=FILES)
    return start


def test_many_requests_of_every_route_on_one_connection(kept, backend):
    srv = kept()
    c = Conn(srv.port)
    for i in range(20):
        status, h, body = c.get(f"/page?n={i}")  # miss: relayed from the backend
        assert (status, body) == (200, f"backend /page?n={i} #1".encode())
        assert "connection" not in h
        status, h, body = c.get(f"/page?n={i}")  # hit
        assert (status, body, h["x-powered-by"]) == (200, f"backend /page?n={i} #1".encode(), "Velkora")
        assert "connection" not in h
        status, h, body = c.get("/pub/page.html")
        assert (status, body) == (200, PAGE) and "connection" not in h
        assert c.get("/deny")[0::2] == (403, b"Blocked\n")
        assert c.get("/allow")[0::2] == (200, b'{"ok": true}')
        c.send(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello")
        status, h, body = c.answer()
        assert status == 200 and body.startswith(b"POST /echo") and body.endswith(b"\r\n\r\nhello")
    assert backend.hits() == 20 + 20  # the misses and the posts; hits never reach it
    c.close()


def test_pipelined_requests_are_answered_in_order(kept):
    srv = kept()
    c = Conn(srv.port)
    c.send(b"GET /allow HTTP/1.1\r\nHost: a\r\n\r\n"
           b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
           b"GET /deny HTTP/1.1\r\nHost: a\r\n\r\n"
           b"GET /pub/page.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert c.answer()[0::2] == (200, b'{"ok": true}')
    status, _, body = c.answer()
    assert status == 200 and body.endswith(b"\r\n\r\nabc")
    assert c.answer()[0::2] == (403, b"Blocked\n")
    status, h, body = c.answer()
    assert (status, body, h["connection"]) == (200, PAGE, "close")
    assert c.closed()


LUA_APP = r'''
function handle_request(path, method, body)
  if path == "/lua/own" then return "HTTP/1.1 201 Created\r\nX-App: yes\r\n\r\nok" end
  return '{"m":"' .. method .. '"}'
end
'''


def test_lua_answers_framed_by_length_keep_the_connection(velkora):
    srv = velkora(conf={"keepalive_timeout": 5}, rules="", files={"orrin/main.lua": LUA_APP})
    c = Conn(srv.port)
    for _ in range(3):
        status, h, body = c.get("/lua/a")
        assert (status, body) == (200, b'{"m":"GET"}') and "connection" not in h
        c.send(b"POST /lua/b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd")
        status, h, body = c.answer()
        assert (status, body) == (200, b'{"m":"POST"}') and "connection" not in h
    # The application's own head is sent as written: its end is the close.
    c.send(b"GET /lua/own HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.f.read() == b"HTTP/1.1 201 Created\r\nX-App: yes\r\nX-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n\r\nok"
    c.close()


@pytest.mark.parametrize("first, kept_open, says", [
    (b"GET /allow HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", False, "close"),
    (b"GET /allow HTTP/1.0\r\nHost: a\r\n\r\n", False, "close"),
    (b"GET /allow HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n", True, "keep-alive"),
    (b"GET /allow HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n\r\n", True, None),
])
def test_persistence_follows_the_request(kept, first, kept_open, says):
    srv = kept()
    c = Conn(srv.port)
    c.send(first)
    status, h, body = c.answer()
    assert (status, body) == (200, b'{"ok": true}')
    assert h.get("connection") == says
    if kept_open:
        assert c.get("/deny")[0] == 403
    else:
        assert c.closed()


def test_request_limit_and_idle_time_out(kept):
    srv = kept(keepalive_requests=3, keepalive_timeout=1)
    c = Conn(srv.port)
    assert "connection" not in c.get("/allow")[1]
    assert "connection" not in c.get("/allow")[1]
    status, h, _ = c.get("/allow")
    assert (status, h["connection"]) == (200, "close")
    assert c.closed()
    idle = Conn(srv.port)
    assert idle.get("/allow")[0] == 200
    t0 = time.monotonic()
    assert idle.closed(timeout=15)  # closed by the server, silently
    assert time.monotonic() - t0 >= 0.5


@pytest.mark.parametrize("request_bytes, status", [
    # Framing another hop may read differently ends the connection after the answer.
    (b"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 411),
    (b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200),
    (b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400),
    (b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\nab", 413),
    (b"GET /a\nHost: a\r\n\r\n", 400),
])
def test_desync_risks_end_the_connection(kept, request_bytes, status):
    srv = kept()
    c = Conn(srv.port)
    # A smuggled second request would be answered on the same connection.
    c.send(request_bytes + b"GET /deny HTTP/1.1\r\nHost: a\r\n\r\n")
    got, h, _ = c.answer()
    assert (got, h.get("connection")) == (status, "close")
    assert c.closed()


def test_error_answers_carry_their_length(kept):
    srv = kept()
    c = Conn(srv.port)
    c.send(b"GET /" + b"a" * 4096 + b" HTTP/1.1\r\n\r\n")
    assert c.s.recv(4096) == (b"HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain\r\n"
                              b"Content-Length: 13\r\nConnection: close\r\n\r\nURI Too Long\n")


def test_idle_connections_cost_no_threads_and_shutdown_closes_them(kept):
    raise_nofile(IDLE_CONNECTIONS + 1000)
    srv = kept(keepalive_timeout=120)
    pid = srv.proc.pid
    before_threads = len(thread_names(pid))
    before_rss = rss_kib(pid)
    conns = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            c = Conn(srv.port)
            assert c.get("/allow")[0] == 200
            conns.append(c)
        rss = rss_kib(pid)
        assert len(thread_names(pid)) <= before_threads + 2
        # Served normally while they wait.
        other = Conn(srv.port)
        assert other.get("/hit")[0] == 200
        assert other.get("/pub/page.html")[2] == PAGE
        # Each idle connection is still usable.
        assert conns[0].get("/deny")[0] == 403
        print(f"\n{IDLE_CONNECTIONS} idle connections: server RSS {before_rss} -> {rss} KiB "
              f"({(rss - before_rss) * 1024 / IDLE_CONNECTIONS:.0f} B each), threads "
              f"{before_threads} -> {len(thread_names(pid))}")
        # Shutdown closes idle connections at once and the server ends.
        t0 = time.monotonic()
        os.killpg(srv.proc.pid, signal.SIGINT)
        assert conns[-1].closed(timeout=15)
        assert other.closed(timeout=15)
        srv.proc.wait(timeout=30)
        assert time.monotonic() - t0 < 25
        assert not wait_port(srv.port, timeout=0.5)
    finally:
        for c in conns:
            c.close()
