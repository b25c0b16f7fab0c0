"""Raw-socket HTTP client helpers shared by the end-to-end tests."""
import itertools
import os
import socket
import time

# Listening ports come from below the kernel's ephemeral range, one block per test worker: a port
# the kernel handed out could meanwhile become the local end of some client connection, and two
# workers asking at once could both be handed the same one.
_WORKER = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").lstrip("gw") or 0)
_BLOCK = 400
_next = itertools.count(os.getpid() % _BLOCK)


def free_port():
    base = 12000 + (_WORKER % 48) * _BLOCK
    for _ in range(_BLOCK):
        port = base + next(_next) % _BLOCK
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port in this worker's block")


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
    return b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\n\r\n%s\n" % (code, text, text)
