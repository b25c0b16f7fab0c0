"""The relay to the backend as a client and a backend see it: request bodies streamed as they arrive,
answers that never grow the server's memory for a slow reader, cut uploads never forwarded whole."""
import socket
import threading
import time

from helpers import free_port


class RawBackend:
    """A backend on a plain socket whose behaviour each test scripts: it records what arrived."""

    def __init__(self):
        self.port = free_port()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        self.received = bytearray()
        self.event = threading.Condition()
        self.conn = None

    def accept(self, timeout=10):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(timeout)
        return self.conn

    def read_until(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        while not pred(bytes(self.received)):
            left = deadline - time.monotonic()
            assert left > 0, f"backend saw only {len(self.received)} bytes"
            self.conn.settimeout(left)
            chunk = self.conn.recv(65536)
            if not chunk:
                return False
            self.received += chunk
        return True

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_large_body_reaches_the_backend_before_the_client_finished_sending(velkora):
    be = RawBackend()
    try:
        srv = velkora(conf={"backend": f"127.0.0.1:{be.port}", "ddos_enabled": 0})
        total = 1 << 20
        c = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        c.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % total)
        first = b"a" * (256 << 10)
        c.sendall(first)
        be.accept()
        # The head and the first part arrive while three quarters of the body are still unsent.
        assert be.read_until(lambda b: b"\r\n\r\n" in b and len(b) - b.index(b"\r\n\r\n") - 4 >= 128 << 10)
        head = bytes(be.received[:be.received.index(b"\r\n\r\n")])
        assert b"Content-Length: %d" % total in head
        c.sendall(b"b" * (total - len(first)))
        assert be.read_until(lambda b: len(b) - b.index(b"\r\n\r\n") - 4 >= total)
        body = bytes(be.received[be.received.index(b"\r\n\r\n") + 4:])
        assert body == first + b"b" * (total - len(first))
        be.conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")
        got = c.recv(4096)
        assert got.startswith(b"HTTP/1.1 201") and got.endswith(b"ok")
        c.close()
    finally:
        be.close()


def test_upload_cut_by_the_client_is_never_completed_at_the_backend(velkora):
    be = RawBackend()
    try:
        srv = velkora(conf={"backend": f"127.0.0.1:{be.port}", "ddos_enabled": 0, "client_timeout_ms": 1500})
        c = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        c.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + b"x" * 40000)
        be.accept()
        assert be.read_until(lambda b: len(b) > 30000)
        c.shutdown(socket.SHUT_WR)  # the client gives up with 60,000 bytes still owed
        answer = c.recv(4096)
        assert answer.startswith(b"HTTP/1.1 400")
        # The backend's connection ends short of the announced length: it never gets a whole request.
        assert not be.read_until(lambda b: len(b) - b.index(b"\r\n\r\n") - 4 >= 100000)
        c.close()
    finally:
        be.close()


def test_slow_reader_holds_the_backend_back_without_growing_memory(velkora):
    be = RawBackend()
    try:
        srv = velkora(conf={"backend": f"127.0.0.1:{be.port}", "ddos_enabled": 0, "backend_timeout_ms": 60000,
                            "client_timeout_ms": 60000})
        c = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n")
        be.accept()
        assert be.read_until(lambda b: b"\r\n\r\n" in b)
        size = 128 << 20
        be.conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
        before = vm_rss_kb(srv.proc.pid)
        sent = 0
        chunk = b"z" * (1 << 20)
        be.conn.setblocking(False)
        # The client reads nothing: once the buffers between are full the backend cannot send more.
        stalled_since = None
        while stalled_since is None or time.monotonic() - stalled_since < 0.5:
            try:
                sent += be.conn.send(chunk)
                stalled_since = None
            except BlockingIOError:
                stalled_since = stalled_since or time.monotonic()
                time.sleep(0.01)
            assert sent < 48 << 20, "the relay took far more than its buffer while the client read nothing"
        assert vm_rss_kb(srv.proc.pid) - before < 16 << 10
        # Reading resumes the flow: the whole answer arrives, byte for byte in length.
        be.conn.setblocking(True)
        done = threading.Event()

        def feed():
            left = size - sent
            while left > 0:
                n = be.conn.send(chunk[:min(left, len(chunk))])
                left -= n
            done.set()

        t = threading.Thread(target=feed)
        t.start()
        got = 0
        head = b""
        while b"\r\n\r\n" not in head:
            head += c.recv(65536)
        got = len(head) - head.index(b"\r\n\r\n") - 4
        while got < size:
            n = len(c.recv(1 << 20))
            assert n > 0
            got += n
        t.join(20)
        assert got == size and done.is_set()
        assert vm_rss_kb(srv.proc.pid) - before < 16 << 10
        c.close()
    finally:
        be.close()
