"""Backends that misbehave, played by tests/e2e/scripted_backend.py: the client gets a 502 while
nothing of the answer was sent, otherwise a connection that closes after the cut answer; nothing is
stored and the backend connection is never used again."""
import socket

import pytest

from helpers import error_answer, parse_response

BAD_GATEWAY = error_answer(502, "Bad Gateway")


@pytest.fixture
def proxied(velkora, scripted_backend):
    """Every GET cacheable, client keep-alive on, a short backend deadline for the stalls."""
    return velkora(conf={"backend": f"127.0.0.1:{scripted_backend.port}", "cache_mode": "all",
                         "keepalive_timeout": 5, "backend_timeout_ms": 1000})


def pipelined(srv, target, timeout=10):
    """Sends `target` and, on the same kept connection, a second request right behind it. Returns
    (bytes received, whether the server closed the connection): after a fixed 502 the read stops
    there; otherwise it goes on until the server closes or `timeout` passes."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=timeout)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: a\r\n\r\nGET /ok/after HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    got = b""
    closed = False
    try:
        while not got.startswith(BAD_GATEWAY):
            b = s.recv(65536)
            if not b:
                closed = True
                break
            got += b
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        pass
    finally:
        s.close()
    return got, closed


def chunked_whole(body):
    """Whether a chunked body parses to its last chunk."""
    while True:
        line, sep, body = body.partition(b"\r\n")
        try:
            size = int(line.split(b";")[0], 16)
        except ValueError:
            return False
        if not sep:
            return False
        if size == 0:
            return body.startswith(b"\r\n") or b"\r\n\r\n" in body
        if len(body) < size + 2 or body[size:size + 2] != b"\r\n":
            return False
        body = body[size + 2:]


def assert_backend_connection_not_reused(srv, backend, target):
    """The fault's backend connections end, and a request after it gets a connection of its own."""
    fault_conns = {r["conn"] for r in backend.requests(target)}
    for conn in fault_conns:
        assert backend.wait_closed(conn), f"backend connection {conn} stayed open"
    assert srv.get("/ok/check")[0] == 200
    assert backend.requests("/ok/check")[-1]["conn"] not in fault_conns


# Heads the proxy cannot frame, or none at all: nothing reached the client, so it gets the 502.
@pytest.mark.parametrize("scenario", ["hello", "status2x0", "cl12abc", "cltwo", "bighead", "reset_head",
                                      "stall_head"])
def test_bad_or_missing_head_gets_bad_gateway_and_is_not_stored(proxied, scripted_backend, scenario):
    target = f"/{scenario}/page.css"
    for _ in range(2):  # cacheable path asked twice: nothing was stored, both reach the backend
        got, _ = pipelined(proxied, target)
        assert got.startswith(BAD_GATEWAY), got[:200]
    assert proxied.proc.poll() is None
    assert [r["target"] for r in scripted_backend.requests(target)] == [target, target]
    assert_backend_connection_not_reused(proxied, scripted_backend, target)


# The head (and part of the body) went out before the fault: the answer stays visibly cut and the
# kept client connection ends there, so the request behind it is never answered.
@pytest.mark.parametrize("scenario", ["reset_body", "short", "stall_body", "chunk_badsize", "chunk_nocrlf",
                                      "chunk_cut", "chunk_noend"])
def test_answer_cut_after_the_head_closes_the_client_connection(proxied, scripted_backend, scenario):
    target = f"/{scenario}/page.css"
    for _ in range(2):
        got, closed = pipelined(proxied, target)
        if got.startswith(BAD_GATEWAY):  # a relay may meet the fault before sending anything
            continue
        status, h, body = parse_response(got)
        assert status == 200, got[:200]
        assert closed, "the client connection stayed open after a cut answer"
        assert b"ok /ok/after" not in body
        if "content-length" in h:
            assert len(body) < int(h["content-length"])
        else:
            assert h.get("transfer-encoding") == "chunked" and not chunked_whole(body), body[:200]
    assert proxied.proc.poll() is None
    assert not scripted_backend.requests("/ok/after")
    assert [r["target"] for r in scripted_backend.requests(target)] == [target, target]
    assert_backend_connection_not_reused(proxied, scripted_backend, target)

