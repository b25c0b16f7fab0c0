"""Malformed and awkward input on the main port, sent as raw bytes: every case gets its documented
answer or a silent close, within the time-outs, and the workers survive all of it."""
import socket
import threading
import time

import pytest

from helpers import error_answer, parse_response, raw_request, read_all

SEARCH = b'{"data":[],"total":0,"page":1,"per_page":20}'
# Client read/write time-out for these servers (client_timeout_ms; 12 s in production): the tests that
# wait it out then take about this long.
CLIENT_TIMEOUT = 1.5


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


@pytest.fixture
def srv(velkora):
    # One pool with two workers that never grows: a lost or stuck worker shows up as a hang.
    return velkora(conf={"cpu_cores": 1, "pool_prewarm": 2, "pool_elastic_enabled": 0})


@pytest.mark.parametrize("data, status, reason", [
    (b"GET\r\n\r\n", 400, b"Bad Request"),
    (b"GET/index.html\r\nHost: a\r\n\r\n", 400, b"Bad Request"),
    (b" /x HTTP/1.1\r\n\r\n", 400, b"Bad Request"),
    (b"ABCDEFGHIJKLMNOP /api/x?q=1 HTTP/1.1\r\n\r\n", 400, b"Bad Request"),  # 16-character method
    (b"GET  HTTP/1.1\r\n\r\n", 414, b"URI Too Long"),
    (b"GET /" + b"a" * 4095 + b" HTTP/1.1\r\n\r\n", 414, b"URI Too Long"),
    (b"\x00\xff\xfe\x01\r\n\r\n", 400, b"Bad Request"),
    (b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411, b"Length Required"),
    (b"GET /x HTTP/1.1\r\nHost: a\r\ntransfer-ENCODING: identity\r\n\r\n", 411, b"Length Required"),
])
def test_bad_request_lines_get_the_error_answer(srv, data, status, reason):
    raw = srv.raw(data, timeout=10)
    assert raw == error_answer(status, reason)


def test_limits_themselves_are_accepted(srv):
    # A 15-character method and a 4095-character target, the longest taken, pass the checks (the
    # target reaches the catch-all search answer).
    status, _, body = parse_response(srv.raw(b"ABCDEFGHIJKLMNO /api/x?q=1 HTTP/1.1\r\n\r\n", timeout=10))
    assert status not in (0, 400, 414)
    for n in (511, 512, 4095):
        target = b"/api/x?q=" + b"a" * (n - 9)
        status, _, body = parse_response(srv.raw(b"GET " + target + b" HTTP/1.1\r\n\r\n", timeout=10))
        assert (status, body) == (200, SEARCH), n


def test_headers_split_across_many_reads(srv):
    s = connect(srv.port)
    req = b"GET /api/split?q=1 HTTP/1.1\r\nHost: a\r\nX-Long: " + b"v" * 40 + b"\r\n\r\n"
    for i in range(len(req)):
        s.sendall(req[i:i + 1])
        if i % 8 == 0 or req[i:i + 1] in (b"\r", b"\n"):
            time.sleep(0.01)  # separate segments, the blank line split between them
    status, headers, body = parse_response(read_all(s))
    s.close()
    assert (status, headers["x-cache"], body) == (200, "SEARCH", SEARCH)


def test_incomplete_headers_then_close_is_bad_request(srv):
    for data in (b"GET /api/x?q=1 HTTP/1.1\r\nHost: a\r\n",
                 b"GET /api/x?q=1 HTTP/1.1\n\n"):  # bare line feeds never end the headers
        status, _, body = parse_response(srv.raw(data, shutdown_write=True, timeout=10))
        assert (status, body) == (400, b"Bad Request\n")


def test_connect_and_close_gets_nothing(srv):
    for _ in range(20):
        assert srv.raw(b"", shutdown_write=True, timeout=10) == b""
        s = connect(srv.port)
        s.close()
    status, _, _ = srv.get("/api/still?q=1", timeout=10)
    assert status == 200


def test_clients_closing_mid_request_do_not_lose_workers(srv):
    partials = [b"G", b"GET /api", b"GET /api/x?q=1 HTTP/1.1\r\nHo",
                b"POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"]
    for _ in range(10):
        for p in partials:
            s = connect(srv.port)
            s.sendall(p)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset, not an orderly close
    start = time.time()
    results = [srv.get(f"/api/after{i}?q=1", timeout=10)[0] for i in range(10)]
    assert results == [200] * 10
    assert time.time() - start < 5
    assert srv.proc.poll() is None


def test_silent_client_is_dropped_after_the_time_out(velkora):
    srv = velkora(conf={"cpu_cores": 1, "pool_prewarm": 2, "pool_elastic_enabled": 0,
                        "client_timeout_ms": int(CLIENT_TIMEOUT * 1000)})
    s = connect(srv.port)
    start = time.time()
    assert read_all(s) == b""
    elapsed = time.time() - start
    s.close()
    assert CLIENT_TIMEOUT * 0.9 <= elapsed <= CLIENT_TIMEOUT + 8


def test_short_body_is_waited_for_then_refused(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "client_timeout_ms": int(CLIENT_TIMEOUT * 1000)})
    # The peer half-closes after 3 of 10 bytes: refused at once, never forwarded as if whole.
    start = time.time()
    raw = srv.raw(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", shutdown_write=True)
    assert parse_response(raw)[0] == 400
    assert time.time() - start < 5

    # The peer stays silent: the reader waits out its time-out, then refuses.
    s = connect(srv.port)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nxyz")
    start = time.time()
    status, _, body = parse_response(read_all(s))
    s.close()
    assert status == 400
    assert CLIENT_TIMEOUT * 0.9 <= time.time() - start <= CLIENT_TIMEOUT + 8
    assert backend.hits() == 0


def test_body_arriving_later_is_waited_for(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    s = connect(srv.port)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234")
    time.sleep(0.5)
    s.sendall(b"56789")
    status, _, body = parse_response(read_all(s))
    s.close()
    assert status == 200 and body.endswith(b"\r\n\r\n0123456789")

    # A lower-case content-length frames the body like any other spelling.
    s = connect(srv.port)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\n")
    time.sleep(0.3)
    s.sendall(b"later")
    status, _, body = parse_response(read_all(s))
    s.close()
    assert status == 200 and body.endswith(b"\r\n\r\nlater")


def send_big(port, head, total_body):
    """Sends head + total_body bytes from a thread while reading the answer."""
    s = connect(port, timeout=60)
    err = []

    def writer():
        try:
            s.sendall(head)
            chunk = b"b" * 65536
            left = total_body
            while left > 0:
                n = min(left, len(chunk))
                s.sendall(chunk[:n])
                left -= n
        except OSError as e:  # the server may stop reading once it has answered
            err.append(e)

    t = threading.Thread(target=writer)
    t.start()
    answer = read_all(s)
    t.join(timeout=60)
    s.close()
    return answer


def test_twelve_megabyte_requests(srv):
    # Headers complete and a body too large for the buffer: refused, never served cut.
    answer = send_big(srv.port, b"GET /api/big?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 12000000\r\n\r\n", 12_000_000)
    status, _, body = parse_response(answer)
    assert (status, body) == (413, b"Payload Too Large\n")
    # The largest body that fits is read whole.
    head = b"GET /api/big?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
    fits = 10485759 - len(head % 10000000)
    answer = send_big(srv.port, head % fits, fits)
    assert parse_response(answer)[0::2] == (200, SEARCH)
    # No blank line within the cap: 400.
    answer = send_big(srv.port, b"GET /api/big?q=1 HTTP/1.1\r\nX-Huge: ", 12_000_000)
    assert parse_response(answer)[:1] == (400,)
    # Both big buffers are reused afterwards.
    assert srv.get("/api/small?q=1", timeout=10)[0] == 200


def test_many_bad_connections_at_once(srv):
    bad = [b"GET\r\n\r\n", b"X" * 20 + b" / HTTP/1.1\r\n\r\n", b"GET /api/x?q=1 HTTP/1.1\r\n\r\n"]
    out = []

    def client(i):
        out.append(parse_response(raw_request(srv.port, bad[i % 3], timeout=15))[0])

    threads = [threading.Thread(target=client, args=(i,)) for i in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert sorted(out) == sorted([400, 400, 200] * 20)
