#!/usr/bin/env python3
"""The two ends of bench/big_answer.sh, loopback only, bounded in time (the many-connection tools of
bench/slow_backend.sh are in bench/slow_load.c).

  proxy_load.py origin PORT [--delay S]
      An HTTP origin on 127.0.0.1:PORT (asyncio). /big?size=N streams N bytes of "x" with a
      Content-Length, as fast as the reader takes them; /slow answers "slow answer" after S seconds
      (default 5). Every answer keeps the connection unless the request asked to close.
  proxy_load.py reader PORT --path /big?size=N --rate BYTES_PER_S [--timeout S]
      One request; reads the answer at no more than the given rate; prints one JSON line: status,
      body bytes read, whether the body is whole, seconds taken.
"""
import argparse
import asyncio
import json
import signal
import socket
import sys
import time
import urllib.parse


# ---- origin ----

async def origin_conn(reader, writer, delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
            close = any(ln.lower().startswith("connection:") and "close" in ln.lower() for ln in lines[1:])
            length = 0
            for ln in lines[1:]:
                if ln.lower().startswith("content-length:"):
                    length = int(ln.split(":", 1)[1])
            if length:
                await reader.readexactly(length)
            path, _, qs = target.partition("?")
            hdr_end = b"Connection: close\r\n\r\n" if close else b"\r\n"
            if path == "/big":
                size = int(urllib.parse.parse_qs(qs).get("size", ["0"])[0])
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n%s"
                             % (size, hdr_end))
                block = b"x" * 262144
                left = size
                while left > 0:
                    writer.write(block[:min(left, len(block))])
                    left -= min(left, len(block))
                    await writer.drain()
            else:
                if path == "/slow":
                    await asyncio.sleep(delay)
                body = b"slow answer\n"
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s%s"
                             % (len(body), hdr_end, body))
                await writer.drain()
            if close:
                break
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def origin(port, delay):
    srv = await asyncio.start_server(lambda r, w: origin_conn(r, w, delay), "127.0.0.1", port, backlog=16384,
                                     reuse_address=True)
    async with srv:
        await srv.serve_forever()


# ---- slow reader ----

def reader(port, path, rate, timeout):
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    # A small receive buffer, so the reader's pace reaches the server instead of filling the kernel.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 262144)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        if not b:
            break
        buf += b
    head, _, first = buf.partition(b"\r\n\r\n")
    length = None
    for ln in head.decode("latin-1").split("\r\n")[1:]:
        if ln.lower().startswith("content-length:"):
            length = int(ln.split(":", 1)[1])
    got = len(first)
    chunk = 65536
    while time.monotonic() - t0 < timeout:
        # Paced: never ahead of rate * elapsed.
        ahead = got - rate * (time.monotonic() - t0)
        if ahead > 0:
            time.sleep(ahead / rate)
        b = s.recv(chunk)
        if not b:
            break
        got += len(b)
        if length is not None and got >= length:
            break
    s.close()
    status = head.split(b" ")[1].decode() if b" " in head else "none"
    print(json.dumps({"status": status, "body_bytes": got, "whole": length is not None and got == length,
                      "seconds": round(time.monotonic() - t0, 1)}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    o = sub.add_parser("origin")
    o.add_argument("port", type=int)
    o.add_argument("--delay", type=float, default=5)
    r = sub.add_parser("reader")
    r.add_argument("port", type=int)
    r.add_argument("--path", required=True)
    r.add_argument("--rate", type=float, required=True)
    r.add_argument("--timeout", type=float, default=300)
    a = ap.parse_args()
    # Started in the background by a script, SIGINT would be ignored: the scripts stop it with SIGINT.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    if a.cmd == "origin":
        asyncio.run(origin(a.port, a.delay))
    else:
        reader(a.port, a.path, a.rate, a.timeout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
