#!/usr/bin/env python3
"""A scripted HTTP/1.1 backend for the proxy fault and keep-alive tests: a real process on a port.

Usage: scripted_backend.py PORT

The first path segment picks the scenario (the rest of the target is free, so a test can use one
target per case); scenarios that answer keep the connection open for the next request unless the
request asked to close. Every request and connection is counted, so a test can see reuse.

  /ok/...            200, body "ok <target>", Content-Length; ?size=N for N bytes of "x" instead
  /post/...          like /ok (any method), echoes the request body length
  /closehdr/...      200 with "Connection: close" in the head, then keeps reading the connection
                     (a proxy that reuses it is seen)
  /long/...          Content-Length 12 and 500 bytes more than that in the same write
  /short/...         Content-Length 3700, 3000 bytes of body, then the connection is closed
  /hello/...         "HELLO THERE" and a blank line: not HTTP
  /status2x0/...     status "2x0"
  /cl12abc/...       Content-Length "12abc"
  /cltwo/...         two different Content-Length lines
  /bighead/...       a head of 70,000 bytes
  /reset_head/...    part of a status line, then a reset
  /reset_body/...    a head announcing 100,000 bytes, 5,000 of them, then a reset
  /chunk_badsize/... chunked, a chunk size that is not hex
  /chunk_nocrlf/...  chunked, a chunk's data not followed by CR LF
  /chunk_cut/...     chunked, the connection closed inside a chunk
  /chunk_noend/...   chunked, the connection closed after a whole chunk but before the last chunk
  /stall_head/...    reads the request, never answers (holds the connection until the peer closes)
  /stall_body/...    a head announcing 10,000 bytes, 100 of them, then nothing

Answers that go wrong after the head send the head first and the fault after a short pause, so the
proxy has usually relayed the head before it meets the fault.

Control targets (their connections are not counted):
  /__stats__         JSON {"connections": N, "requests": [{"conn": id, "method": M, "target": T,
                     "dropped": bool}, ...] in arrival order, "closed": [id, ...] connections that
                     ended (by either side), in the order they did}
  /__mode__?reuse=drop   from now on a request that arrives on a connection which already carried
                     one is read and then the connection is closed without an answer
  /__mode__?reuse=drop_all  every request is read and its connection closed without an answer
  /__mode__?reuse=serve  back to answering (the default)
"""
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
stats = {"connections": 0, "requests": [], "closed": []}
mode = {"reuse": "serve"}
FAULT_PAUSE = 0.05  # between a head that was sent and the fault that follows it


def read_request(conn, buf):
    """(head, body, rest) of the next request on conn, or None when the peer closed first."""
    while b"\r\n\r\n" not in buf:
        b = conn.recv(65536)
        if not b:
            return None
        buf += b
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip() or b"0")
    while len(buf) < length:
        b = conn.recv(65536)
        if not b:
            return None
        buf += b
    return head, buf[:length], buf[length:]


def reset(conn):
    """Closes with a reset instead of a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def hold(conn):
    """Keeps the connection open, reading, until the peer closes it."""
    conn.settimeout(None)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def answer(status, body, extra=""):
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain\r\n{extra}Content-Length: {len(body)}\r\n\r\n"
            .encode() + body)


def then(conn, first, fault):
    """Sends `first`, pauses, sends `fault` (bytes or a callable that ends the connection)."""
    conn.sendall(first)
    time.sleep(FAULT_PAUSE)
    if callable(fault):
        fault(conn)
    else:
        conn.sendall(fault)
    return "closed"


CHUNKED = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"


def serve(conn, scenario, method, target, body, query):
    """Answers one request; returns "keep", "closed" (the scenario ended the connection) or
    "hold" (keep reading without answering anything more)."""
    size = int(query.get("size", ["0"])[0])
    ok_body = b"x" * size if size else f"ok {target}".encode()
    if scenario == "ok":
        conn.sendall(answer("200 OK", ok_body))
        return "keep"
    if scenario == "post":
        conn.sendall(answer("200 OK", f"{method} {len(body)}".encode()))
        return "keep"
    if scenario == "closehdr":
        conn.sendall(answer("200 OK", ok_body, "Connection: close\r\n"))
        return "hold"
    if scenario == "long":
        conn.sendall(answer("200 OK", b"exactly-this") + b"#" * 500)
        return "keep"
    if scenario == "short":
        return then(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 3700\r\n\r\n", lambda c: (c.sendall(b"x" * 3000),
                                                                                       c.close()))
    raw = {
        "hello": b"HELLO THERE\r\n\r\n",
        "status2x0": b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nhi",
        "cl12abc": b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello world!",
        "cltwo": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
        "bighead": b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-Pad-%05d: %s\r\n" % (i, b"p" * 60) for i in range(1000))
                   + b"Content-Length: 2\r\n\r\nhi",
    }
    if scenario in raw:
        conn.sendall(raw[scenario])
        conn.close()
        return "closed"
    if scenario == "reset_head":
        return then(conn, b"HTTP/1.1 200 OK\r\nContent-Le", reset)
    if scenario == "reset_body":
        return then(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000, reset)
    if scenario == "chunk_badsize":
        return then(conn, CHUNKED + b"5\r\nhello\r\n", lambda c: (c.sendall(b"zz\r\nhello\r\n0\r\n\r\n"), hold(c)))
    if scenario == "chunk_nocrlf":
        return then(conn, CHUNKED + b"5\r\nhello\r\n", lambda c: (c.sendall(b"5\r\nworldXX0\r\n\r\n"), hold(c)))
    if scenario == "chunk_cut":
        return then(conn, CHUNKED + b"5\r\nhello\r\n", lambda c: (c.sendall(b"a\r\nwor"), c.close()))
    if scenario == "chunk_noend":
        return then(conn, CHUNKED + b"5\r\nhello\r\n", lambda c: (c.sendall(b"5\r\nworld\r\n"), c.close()))
    if scenario == "stall_head":
        hold(conn)
        return "closed"
    if scenario == "stall_body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"x" * 100)
        hold(conn)
        return "closed"
    conn.sendall(answer("404 Not Found", f"no scenario {scenario}".encode()))
    return "keep"


def control(conn, path, query):
    with lock:
        if path == "/__mode__":
            mode["reuse"] = query.get("reuse", ["serve"])[0]
        out = json.dumps(stats).encode()
    conn.sendall(answer("200 OK", out, "Connection: close\r\n"))


def handle(conn):
    conn_id = None
    buf = b""
    served = 0
    try:
        while True:
            req = read_request(conn, buf)
            if req is None:
                return
            head, body, buf = req
            parts = head.split(b"\r\n")[0].decode("latin-1").split(" ")
            method, target = parts[0], parts[1] if len(parts) > 1 else "/"
            path, _, qs = target.partition("?")
            query = urllib.parse.parse_qs(qs, keep_blank_values=True)
            if path.startswith("/__"):
                control(conn, path, query)
                return
            with lock:
                if conn_id is None:
                    stats["connections"] += 1
                    conn_id = stats["connections"]
                drop = mode["reuse"] == "drop_all" or (served > 0 and mode["reuse"] == "drop")
                stats["requests"].append({"conn": conn_id, "method": method, "target": target, "dropped": drop})
            served += 1
            if drop:
                return
            outcome = serve(conn, path.split("/")[1], method, target, body, query)
            if outcome == "closed":
                return
            if outcome == "hold":
                hold(conn)
                return
            lines = [ln.lower() for ln in head.split(b"\r\n")[1:]]
            if any(ln.startswith(b"connection:") and b"close" in ln for ln in lines) or parts[-1] == "HTTP/1.0":
                return
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        if conn_id is not None:
            with lock:
                stats["closed"].append(conn_id)


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(1024)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
