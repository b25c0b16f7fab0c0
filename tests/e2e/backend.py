#!/usr/bin/env python3
"""A small real HTTP/1.1 backend for the end-to-end tests and the demo.

Every answer is chosen by the query string of the request target:
  status=404            status code (default 200)
  body=TEXT             body text (default: "backend <path> #<n>", n counts hits of that target)
  size=N                body of N bytes ('x' repeated) instead
  ctype=TYPE            Content-Type (default text/plain)
  hdr=Name:%20value     extra header line (repeatable)
  chunked=1             send the body with chunked transfer coding
  delay=SECONDS         wait before answering
  gzip=1                gzip the body and send Content-Encoding: gzip
  gzip=ae               the same, only when the request's Accept-Encoding names gzip
  hold=SECONDS          keep the connection open this long after the answer (ignores Connection: close)
  lower=1               send every header name in lower case
  trickle=SECONDS       after the head (announcing 1000000 bytes) send one byte every SECONDS, for 2 min
  lie=N                 announce N more bytes in Content-Length than are sent (a cut-short answer)
  extra=N               send N bytes of "#" after the announced body (more than Content-Length says)
  pause=SECONDS         send the head and the first half of the body, wait, then send the rest
Special targets:
  /__hits__[?path=P]    number of requests seen (for target P, or all)
  /__seen__             the heads of every request received, as received, in order (JSON list)
  /echo...              answers with the request exactly as received (head and body)
"""
import gzip as gz
import json
import re
import socket
import sys
import threading
import time
import urllib.parse

hits = {}
total = [0]
seen = []
lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        b = conn.recv(65536)
        if not b:
            return None
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    chunked = False
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            try:
                length = int(v.strip())
            except ValueError:
                length = 0
        if k.strip().lower() == b"transfer-encoding" and b"chunked" in v.lower():
            chunked = True
    conn.settimeout(5)
    if chunked:
        while not rest.endswith(b"0\r\n\r\n"):
            b = conn.recv(65536)
            if not b:
                break
            rest += b
    else:
        while len(rest) < length:
            b = conn.recv(65536)
            if not b:
                break
            rest += b
    return head, rest


def handle(conn):
    try:
        req = read_request(conn)
        if req is None:
            return
        head, body = req
        line = head.split(b"\r\n")[0].decode("latin-1")
        parts = line.split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        path, _, query = target.partition("?")
        q = urllib.parse.parse_qs(query, keep_blank_values=True)
        if path == "/__hits__":
            with lock:
                n = hits.get(q["path"][0], 0) if "path" in q else total[0]
            out = str(n).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(out), out))
            return
        if path == "/__seen__":
            with lock:
                out = json.dumps([h.decode("latin-1") for h in seen]).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(out), out))
            return
        with lock:
            seen.append(head)
            total[0] += 1
            hits[target] = hits.get(target, 0) + 1
            n = hits[target]
        if "delay" in q:
            time.sleep(float(q["delay"][0]))
        if path.startswith("/echo"):
            out = head + b"\r\n\r\n" + body
            ctype = "text/plain"
        else:
            if "size" in q:
                out = b"x" * int(q["size"][0])
            elif "body" in q:
                out = q["body"][0].encode()
            else:
                out = f"backend {target} #{n}".encode()
            ctype = q.get("ctype", ["text/plain"])[0]
        status = int(q.get("status", ["200"])[0])
        extra = "".join(h + "\r\n" for h in q.get("hdr", []))
        gz_mode = q.get("gzip", ["0"])[0]
        if gz_mode == "1" or (gz_mode == "ae" and re.search(rb"(?im)^accept-encoding:[^\r\n]*gzip", head)):
            out = gz.compress(out)
            extra += "Content-Encoding: gzip\r\n"
        hdr = f"HTTP/1.1 {status} X\r\nContent-Type: {ctype}\r\n{extra}Connection: close\r\n"
        if "trickle" in q:
            conn.sendall((hdr + "Content-Length: 1000000\r\n\r\n").encode())
            end = time.time() + 120
            while time.time() < end:
                time.sleep(float(q["trickle"][0]))
                conn.sendall(b"t")
            return
        if q.get("lower", ["0"])[0] == "1":
            hdr = (hdr.replace("Content-Type:", "content-type:").replace("Connection:", "connection:")
                   .replace("Content-Encoding:", "content-encoding:"))
        if q.get("chunked", ["0"])[0] == "1":
            mid = len(out) // 2
            chunks = [out[:mid], out[mid:]]
            payload = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks if c) + b"0\r\n\r\n"
            conn.sendall((hdr + "Transfer-Encoding: chunked\r\n\r\n").encode() + payload)
        else:
            announced = len(out) + int(q.get("lie", ["0"])[0])
            cl = "content-length" if q.get("lower", ["0"])[0] == "1" else "Content-Length"
            head_bytes = (hdr + f"{cl}: {announced}\r\n\r\n").encode()
            if "pause" in q:
                mid = len(out) // 2
                conn.sendall(head_bytes + out[:mid])
                time.sleep(float(q["pause"][0]))
                conn.sendall(out[mid:])
            else:
                conn.sendall(head_bytes + out + b"#" * int(q.get("extra", ["0"])[0]))
        if "hold" in q:
            time.sleep(float(q["hold"][0]))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1024)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
