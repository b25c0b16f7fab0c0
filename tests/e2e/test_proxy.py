"""Reverse proxy through the real binary: what the backend receives, Bad Gateway answers, bounded
reads and request smuggling defences."""
import json
import socket
import time
import urllib.parse

from helpers import error_answer, free_port, parse_response

BAD_GATEWAY = error_answer(502, "Bad Gateway")


def echo_head(body):
    return body.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")


def test_forwarded_head_drops_hop_by_hop_headers(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    headers = {
        "Connection": "keep-alive, Upgrade",
        "Keep-Alive": "timeout=5",
        "TE": "trailers",
        "Upgrade": "websocket",
        "Proxy-Connection": "keep-alive",
        "X-Custom": "kept",
    }
    status, _, body = srv.get("/echo/a", headers=headers)
    assert status == 200
    lines = echo_head(body)
    assert lines[0] == "GET /echo/a HTTP/1.1"
    assert lines[1] == f"Host: 127.0.0.1:{srv.port}"
    names = [ln.split(":", 1)[0].lower() for ln in lines[1:]]
    for dropped in ["keep-alive", "te", "upgrade", "proxy-connection", "content-length"]:
        assert dropped not in names
    # The client's Connection line is its own hop's; the backend hop is kept alive (HTTP/1.1's default).
    assert "connection" not in names
    assert "X-Custom: kept" in lines


def test_post_body_forwarded_with_own_length_and_not_stored(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"})
    payload = b"a=1&b=" + b"x" * 3000
    status, _, body = srv.request("POST", "/echo/post", body=payload,
                                  headers={"Content-Length": str(len(payload))})
    assert status == 200
    head, _, got = body.partition(b"\r\n\r\n")
    assert got == payload
    assert echo_head(body).count(f"Content-Length: {len(payload)}") == 1
    srv.request("POST", "/echo/post", body=payload)
    assert backend.hits() == 2


def test_client_transfer_encoding_is_refused(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    raw = (b"POST /echo/te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\nhello\r\n0\r\n\r\n")
    status, _, _ = parse_response(srv.raw(raw))
    assert status == 411
    assert backend.hits() == 0


def test_decoded_path_cannot_split_the_forwarded_request(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    status, _, body = srv.get("/echo/x%0d%0aX-Injected:%201%20HTTP/1.1")
    assert status == 200
    lines = echo_head(body)
    assert lines[0] == "GET /echo/x%0d%0aX-Injected:%201%20HTTP/1.1 HTTP/1.1"  # the target as sent
    assert not any(ln.startswith("X-Injected") for ln in lines)


def test_bad_gateway_on_dead_backend(velkora):
    dead = free_port()  # nothing listens here
    srv = velkora(conf={"backend": f"127.0.0.1:{dead}"})
    assert srv.raw(b"GET /x.css HTTP/1.1\r\nHost: a\r\n\r\n") == BAD_GATEWAY
    assert srv.raw(b"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi") == BAD_GATEWAY


def test_bad_gateway_on_non_dotted_backend_host(velkora, backend):
    srv = velkora(conf={"backend": f"localhost:{backend.port}"})
    assert srv.raw(b"GET /page HTTP/1.1\r\nHost: a\r\n\r\n") == BAD_GATEWAY
    assert backend.hits() == 0


def test_complete_answer_is_relayed_without_waiting_for_close(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    for extra in ["", "&chunked=1"]:
        t0 = time.time()
        status, h, body = srv.get(f"/slow?hold=20&body=held-open{extra}")
        assert status == 200
        assert body == (b"4\r\nheld\r\n5\r\n-open\r\n0\r\n\r\n" if extra else b"held-open")
        assert time.time() - t0 < 5, extra


def test_slow_backend_within_the_deadline(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    status, _, body = srv.get("/late?delay=1.5&body=eventually")
    assert (status, body) == (200, b"eventually")


def test_large_answer_is_relayed_whole(velkora, backend):
    # 64 MB: the segment in service has half of it, 2 MiB of pool per shard.
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "shm_size_mb": 64})
    size = 1024 * 1024 + 512 * 1024 + 17  # beyond the initial receive buffer
    status, h, body = srv.get(f"/big?size={size}")
    assert status == 200 and len(body) == size and body == b"x" * size
    status, h, body = srv.get(f"/big?size={size}")
    assert len(body) == size and h.get("x-powered-by") == "Velkora"
    assert backend.hits() == 1


def test_backend_that_accepts_and_says_nothing_gets_bad_gateway_quickly_on_close(velkora):
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    port = lsock.getsockname()[1]
    srv = velkora(conf={"backend": f"127.0.0.1:{port}"})
    import threading

    def silent():
        conn, _ = lsock.accept()
        conn.recv(65536)
        time.sleep(0.5)
        conn.close()

    t = threading.Thread(target=silent)
    t.start()
    assert srv.raw(b"GET /page HTTP/1.1\r\nHost: a\r\n\r\n") == BAD_GATEWAY
    t.join()
    lsock.close()


def test_head_too_large_for_the_forward_buffer_is_refused(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    status, _, _ = srv.get("/echo/big", headers={"X-Big": "b" * 9000})
    assert status == 431
    assert backend.hits() == 0


def test_trickling_backend_is_cut_off_by_one_deadline(velkora, backend):
    # A byte every 0.25 s would keep a per-read time-out of backend_timeout_ms from ever firing; one
    # deadline bounds the whole exchange.
    timeout_ms = 1500
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "backend_timeout_ms": timeout_ms})
    t0 = time.time()
    status, h, body = srv.get("/drip?trickle=0.25", timeout=60)
    elapsed = time.time() - t0
    assert status == 200 and h["content-length"] == "1000000"
    assert 0 < len(body) < 1000000 and set(body) == {ord("t")}
    assert timeout_ms / 1000 <= elapsed < timeout_ms / 1000 + 3


def cached_lifetimes(srv):
    """Seconds each entry of the response cache has left to live."""
    report = json.loads(srv.admin("GET", "/cache/report")[2])
    now = time.time()
    return [e["expires"] - now for e in report["entries"]]


# Header lines a body may quote; only the answer's head decides what is stored and how it is replayed.
QUOTED_HEADER_LINES = [
    "X-Cache-TTL: 86400",
    "Cache-Control: max-age=600",
    "Cache-Control: no-store, private",
    "Set-Cookie: a=1",
    "Pragma: no-cache",
    "Vary: Cookie",
    "Content-Encoding: gzip",
    "Content-Type: text/html",
]


def test_header_lines_in_the_body_change_nothing_stored(velkora, backend):
    # cache_mode all: every answer is kept for 3600 s unless its head says otherwise.
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"})
    for i, line in enumerate(QUOTED_HEADER_LINES):
        text = f"quoted head:\r\n{line}\r\n\r\nend"
        path = f"/quoted/{i}?" + urllib.parse.urlencode({"body": text})
        s1, _, b1 = srv.get(path)
        s2, h2, b2 = srv.get(path)  # no Accept-Encoding: a hit only when stored without a coding
        assert (s1, b1) == (s2, b2) == (200, text.encode()), line
        assert h2.get("x-powered-by") == "Velkora", line
        assert h2["content-type"] == "text/plain" and "content-encoding" not in h2, line
    assert backend.hits() == len(QUOTED_HEADER_LINES)
    lifetimes = cached_lifetimes(srv)
    assert len(lifetimes) == len(QUOTED_HEADER_LINES)
    assert all(3590 < t <= 3601 for t in lifetimes), lifetimes


def test_ttl_line_in_the_body_does_not_make_an_answer_cacheable(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})  # no cache rule matches /page.html
    quoted = "/page.html?" + urllib.parse.urlencode({"body": "X-Cache-TTL: 86400"})
    assert srv.get(quoted)[2] == srv.get(quoted)[2] == b"X-Cache-TTL: 86400"
    assert backend.hits() == 2
    sent = "/page.html?" + urllib.parse.urlencode({"hdr": "X-Cache-TTL: 86400"})
    assert srv.get(sent)[2] == srv.get(sent)[2]  # the same line in the head is obeyed
    assert backend.hits() == 3
    assert 86390 < max(cached_lifetimes(srv)) <= 86401


def backend_seen(backend):
    """The heads of the requests the backend received, as received."""
    from helpers import http_request
    return json.loads(http_request(backend.port, "GET", "/__seen__")[2])


def test_target_is_forwarded_as_received(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    targets = ["/wiki/C++", "/search?q=Tom%20%26%20Jerry", "/a+b.txt?x=%2B1", "/p%2Fq/r?s=%25"]
    for t in targets:
        assert srv.get(t)[0] == 200
    assert [h.split("\r\n")[0] for h in backend_seen(backend)] == [f"GET {t} HTTP/1.1" for t in targets]


def test_headers_named_by_connection_are_dropped(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    status, _, body = srv.get("/echo/c", headers={"Connection": "X-Hop-Secret, keep-alive",
                                                  "X-Hop-Secret": "for-the-first-hop", "X-Other": "kept",
                                                  "Expect": "100-continue"})
    assert status == 200
    names = [ln.split(":", 1)[0].lower() for ln in echo_head(body)[1:]]
    assert "x-hop-secret" not in names and "expect" not in names
    assert "x-other" in names and "connection" not in names


def test_relayed_answers_say_connection_close(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    for path in ["/plain", "/ka?" + urllib.parse.urlencode({"hdr": "Keep-Alive: timeout=5"}),
                 "/low?lower=1", "/echo/x"]:
        raw = srv.raw(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        lines = raw.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")[1:]
        conn = [ln for ln in lines if ln.lower().startswith("connection:")]
        assert conn == ["Connection: close"], (path, lines)
        assert not any(ln.lower().startswith("keep-alive:") for ln in lines), path


def test_body_never_exceeds_its_content_length(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"})
    path = "/extra?body=exactly-this&extra=500"
    for _ in range(2):  # the relayed miss and the stored hit
        status, h, body = parse_response(srv.raw(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode()))
        assert (status, h["content-length"], body) == (200, "12", b"exactly-this")
    assert backend.hits() == 1


def test_cut_answer_is_relayed_as_far_as_it_goes_and_closed(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"})
    status, h, body = parse_response(srv.raw(b"GET /cut?size=3000&lie=700 HTTP/1.1\r\nHost: a\r\n\r\n"))
    assert status == 200 and h["content-length"] == "3700" and body == b"x" * 3000
    srv.raw(b"GET /cut?size=3000&lie=700 HTTP/1.1\r\nHost: a\r\n\r\n")
    assert backend.hits() == 2  # never stored


def test_large_answer_is_relayed_as_it_arrives(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "shm_size_mb": 64})
    size = 1024 * 1024 + 512 * 1024  # the segment in service has 2 MiB of pool per shard
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=15)
    t0 = time.time()
    s.sendall(f"GET /stream?size={size}&pause=2 HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    first = s.recv(65536)
    first_at = time.time() - t0
    from helpers import read_all
    rest = read_all(s)
    s.close()
    assert first.startswith(b"HTTP/1.1 200") and first_at < 1.5  # before the backend's pause ended
    _, h, body = parse_response(first + rest)
    assert body == b"x" * size
    _, h, body = srv.get(f"/stream?size={size}&pause=2")
    assert h.get("x-powered-by") == "Velkora" and len(body) == size  # stored once whole
    assert backend.hits() == 1


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def test_answer_buffers_are_given_back_after_the_request(velkora, backend):
    # 16 workers relaying 3 MB answers at once: no worker keeps an answer-sized buffer afterwards.
    import threading
    from helpers import http_request
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "pool_prewarm": 16})
    srv.get("/warm")
    before = resident_mb(srv.proc.pid)
    sizes = []
    threads = [threading.Thread(target=lambda: sizes.append(len(http_request(srv.port, "GET", "/b?size=3000000")[2])))
               for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sizes == [3000000] * 16
    assert resident_mb(srv.proc.pid) - before < 20
