"""Raw-socket HTTP client helpers shared by the end-to-end tests."""
import collections
import fcntl
import os
import random
import socket
import tempfile
import time

# Listening ports come from below the kernel's ephemeral range (a port the kernel handed out could
# meanwhile become the local end of some client connection). Several test sessions may run on one
# machine at once, so a port is claimed with a lock file that this process keeps through its next
# allocations: the window between the check here and the server's own bind is covered, and the lock
# goes away with the process. The bind check itself sees every port something still listens on.
_LOCK_DIR = os.path.join(tempfile.gettempdir(), "velkora-test-ports")
_LOW, _HIGH = 10000, 32000
_held = collections.deque()
_HOLD = 64


def _claim(port):
    path = os.path.join(_LOCK_DIR, str(port))
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held.append(fd)
    if len(_held) > _HOLD:
        os.close(_held.popleft())
    return True


def free_port():
    os.makedirs(_LOCK_DIR, exist_ok=True)
    rng = random.Random()
    for _ in range(2000):
        port = rng.randrange(_LOW, _HIGH)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)  # fails when another socket listens on the port
        except OSError:
            continue
        finally:
            s.close()
        if _claim(port):
            return port
    raise RuntimeError("no free port")


def wait_port(port, timeout=20, proc=None, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def raw_request(port, data, timeout=15, host="127.0.0.1", source=None, shutdown_write=False):
    """Sends bytes, returns everything the server sent until it closed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((host, port))
    try:
        if data:
            s.sendall(data)
        if shutdown_write:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)
    finally:
        s.close()


def read_all(s):
    """Everything the peer sends until it closes (a reset ends the read too)."""
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def parse_response(raw):
    """(status, headers dict with lower-case names, body bytes); status 0 for an empty answer."""
    if not raw:
        return 0, {}, b""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), v.strip())
    return status, headers, body


def http_request(port, method, path, headers=None, body=b"", timeout=15, host="127.0.0.1", source=None):
    if isinstance(body, str):
        body = body.encode()
    h = {"Host": f"127.0.0.1:{port}"}
    h.update(headers or {})
    if body and not any(k.lower() == "content-length" for k in h):
        h["Content-Length"] = str(len(body))
    req = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items() if v is not None)
    data = req.encode("latin-1") + b"\r\n" + body
    return parse_response(raw_request(port, data, timeout=timeout, host=host, source=source))


def error_answer(code, text):
    """The exact bytes of the server's fixed-form error answer."""
    if isinstance(text, str):
        text = text.encode()
    return b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\n" % (
        code, text, len(text) + 1, text)
