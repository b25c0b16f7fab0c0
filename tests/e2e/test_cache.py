"""Response cache through the real binary: hits and misses, expiry, credential separation, what is
and is not stored, faithful replay of status, type and encoding, and the cache admin endpoints."""
import gzip
import json
import time
import urllib.parse

import pytest


def q(**params):
    return urllib.parse.urlencode(params)


@pytest.fixture
def cached(velkora, backend):
    """A server that treats every GET as cacheable (cache_mode all) in front of the real backend."""
    def start(**conf):
        base = {"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"}
        base.update(conf)
        return velkora(conf=base)
    return start


def dechunk(body):
    out, rest = b"", body
    while True:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out
        out, rest = out + rest[:size], rest[size + 2:]


def test_miss_then_hit_with_server_headers(cached, backend):
    srv = cached()
    s1, h1, b1 = srv.get("/page?x=1")
    s2, h2, b2 = srv.get("/page?x=1")
    assert (s1, b1) == (200, b"backend /page?x=1 #1")
    assert "x-powered-by" not in h1  # the miss is the backend's answer, relayed unchanged
    assert (s2, b2) == (200, b1)
    assert h2["x-powered-by"] == "Velkora"
    assert h2["content-type"] == "text/plain"
    assert h2["content-length"] == str(len(b1))
    assert h2["connection"] == "close"
    assert backend.hits() == 1
    _, _, other = srv.get("/page?x=2")
    assert other == b"backend /page?x=2 #1"
    assert backend.hits() == 2


@pytest.mark.parametrize("name", ["X-HTTP-Method-Override", "x-http-method", "X-Method-Override",
                                  "X-Forwarded-Host"])
def test_unkeyed_inputs_neither_hit_nor_poison_the_entry(cached, backend, name):
    srv = cached()
    value = "evil.example" if name == "X-Forwarded-Host" else "DELETE"
    # Such a request misses (and stores nothing) ...
    for n in (1, 2):
        status, _, body = srv.get("/poison?x=1", headers={name: value})
        assert (status, body) == (200, b"backend /poison?x=1 #%d" % n)
    # ... and a plain request is not answered with what it got.
    assert srv.get("/poison?x=1")[2] == b"backend /poison?x=1 #3"
    assert srv.get("/poison?x=1")[2] == b"backend /poison?x=1 #3"  # stored by the plain request
    assert srv.get("/poison?x=1", headers={name: value})[2] == b"backend /poison?x=1 #4"
    assert backend.hits() == 4
    # A look-alike header name is an ordinary header.
    srv.get("/other", headers={"X-HTTP-Methods": "x"})
    assert srv.get("/other")[2] == b"backend /other #1"


def test_head_hit_sends_the_head_without_the_body(cached, backend):
    srv = cached()
    _, _, body = srv.get("/head?x=1")
    status, headers, rest = srv.request("HEAD", "/head?x=1")
    assert status == 200
    assert headers["content-length"] == str(len(body))  # the length a GET would carry
    assert headers["x-powered-by"] == "Velkora"
    assert rest == b""
    assert backend.hits() == 1


def test_ttl_expiry(cached, backend):
    srv = cached()
    path = "/t?" + q(hdr="X-Cache-TTL: 1")
    assert srv.get(path)[2].endswith(b"#1")
    assert srv.get(path)[2].endswith(b"#1")
    time.sleep(2.2)
    assert srv.get(path)[2].endswith(b"#2")
    assert backend.hits() == 2


@pytest.mark.parametrize("mode", ["fingerprint", "full_token"])
def test_credentials_are_kept_apart(cached, backend, mode):
    srv = cached(auth_cache_mode=mode)
    alice = {"Authorization": "Bearer alice-secret-token"}
    bob = {"Authorization": "Bearer bob-secret-token"}
    a1 = srv.get("/me", headers=alice)[2]
    b1 = srv.get("/me", headers=bob)[2]
    assert a1.endswith(b"#1") and b1.endswith(b"#2")
    assert srv.get("/me", headers=alice)[2] == a1
    assert srv.get("/me", headers=bob)[2] == b1
    assert srv.get("/me")[2].endswith(b"#3")  # anonymous is a third entry
    assert backend.hits() == 3
    _, _, report = srv.admin("GET", "/cache/report")
    assert b"secret" not in report  # credentials never appear as they are
    assert json.loads(report)["total_entries"] == 3


def test_disabled_credential_mode_never_stores(cached, backend):
    srv = cached(auth_cache_mode="disabled")
    h = {"Cookie": "sid=1"}
    srv.get("/me", headers=h)
    srv.get("/me", headers=h)
    assert backend.hits() == 2


@pytest.mark.parametrize("params,stored", [
    ({"hdr": "Set-Cookie: a=1"}, False),
    ({"hdr": "Cache-Control: no-store"}, False),
    ({"hdr": "Cache-Control: private, max-age=60"}, False),
    ({"hdr": "Cache-Control: no-cache"}, False),
    ({"hdr": "Vary: Cookie"}, False),
    ({"hdr": "Pragma: no-cache"}, False),
    ({"status": "500"}, False),
    ({"status": "503"}, False),
    ({"status": "401"}, False),
    ({"status": "302", "hdr": "Location: /elsewhere"}, False),
    ({"lie": "100"}, False),  # the backend closed before the announced length
    ({"hdr": "Cache-Control: max-age=60"}, True),
    ({"status": "404"}, True),
])
def test_what_is_stored(cached, backend, params, stored):
    srv = cached()
    path = "/s?" + q(**params)
    s1, _, b1 = srv.get(path)
    s2, h2, b2 = srv.get(path)
    assert s1 == int(params.get("status", "200"))
    assert backend.hits() == (1 if stored else 2)
    if stored:
        assert (s2, b2) == (s1, b1)
        assert h2["x-powered-by"] == "Velkora"


def test_hit_replays_status_type_and_encoding(cached, backend):
    srv = cached()
    path404 = "/gone?" + q(status="404", body="no such page here")
    srv.get(path404)
    s, h, b = srv.get(path404)
    assert (s, b) == (404, b"no such page here")
    assert h["x-powered-by"] == "Velkora"

    pj = "/doc?" + q(ctype="application/json; charset=utf-8", body='{"answer": 42, "ok": true}')
    srv.get(pj)
    s, h, b = srv.get(pj)
    assert h["content-type"] == "application/json; charset=utf-8"  # the parameters too
    assert json.loads(b) == {"answer": 42, "ok": True}

    pl = "/low?" + q(lower="1", ctype="application/json", body='{"lower": "case headers"}')
    srv.get(pl)
    s, h, b = srv.get(pl)
    assert (s, h["content-type"], b) == (200, "application/json", b'{"lower": "case headers"}')

    pg = "/z?" + q(gzip="1", body="compressed payload " * 20)
    ae = {"Accept-Encoding": "gzip, br"}
    _, h1, b1 = srv.get(pg, headers=ae)
    _, h2, b2 = srv.get(pg, headers=ae)
    assert h1["content-encoding"] == "gzip"
    assert h2["content-encoding"] == "gzip" and h2["x-powered-by"] == "Velkora"
    assert gzip.decompress(b2) == b"compressed payload " * 20
    assert backend.hits() == 4


def test_compressed_entry_only_reaches_clients_that_accept_it(cached, backend):
    srv = cached()
    path = "/neg?" + q(gzip="ae", body="negotiated body " * 30)
    plain = b"negotiated body " * 30
    s, h, b = srv.get(path, headers={"Accept-Encoding": "gzip"})
    assert h["content-encoding"] == "gzip" and gzip.decompress(b) == plain
    # Cached compressed; a client without gzip must not receive it. The backend's plain answer
    # replaces the entry, and every client can take that one from the cache.
    for headers in (None, {"Accept-Encoding": "br"}, {"Accept-Encoding": "gzip;q=0, br"},
                    {"Accept-Encoding": "gzip"}):
        s, h, b = srv.get(path, headers=headers)
        assert s == 200 and "content-encoding" not in h and b == plain
    assert backend.hits() == 2


def test_chunked_answer_is_stored_without_framing(cached, backend):
    srv = cached()
    path = "/ch?" + q(chunked="1", body="0123456789abcdefghij")
    s1, h1, b1 = srv.get(path)
    assert h1["transfer-encoding"] == "chunked"
    assert dechunk(b1) == b"0123456789abcdefghij"
    s2, h2, b2 = srv.get(path)
    assert b2 == b"0123456789abcdefghij"
    assert h2["content-length"] == "20" and "transfer-encoding" not in h2
    assert backend.hits() == 1
    _, _, report = srv.admin("GET", "/cache/report")
    assert json.loads(report)["entries"][0]["size"] == 20


def test_rule_driven_storage_without_cache_all(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    srv.get("/style.css")  # "*.css" rule
    srv.get("/style.css")
    srv.get("/beta/page?x=1")  # no rule
    srv.get("/beta/page?x=1")
    assert backend.hits() == 3


def test_admin_reports_delete_and_push(cached, backend):
    srv = cached()
    quoted = '/q?name="x"&v=\\'
    srv.get(urllib.parse.quote(quoted, safe="/?=&"))
    for path in ["/cache/report", "/url/stats", "/expiration", "/cache/status"]:
        s, h, b = srv.admin("GET", path)
        assert s == 200 and h["content-type"] == "application/json", path
        json.loads(b)  # valid JSON even with quotes in a key
    report = json.loads(srv.admin("GET", "/cache/report")[2])
    assert report["entries"][0]["key"] == quoted
    assert json.loads(srv.admin("GET", "/cache/status")[2])["status"] == "active"

    # Deleting: quotes and a 1000-byte key do no harm; a present key is reported.
    s, _, b = srv.admin("DELETE", '/cache?key="x"')
    assert (s, b) == (404, b"Key not found\n")
    s, _, b = srv.admin("DELETE", "/cache?key=" + "k" * 1000)
    assert s in (404, 414)  # the admin reader may refuse the long target first
    srv.get("/plain")
    s, _, b = srv.admin("DELETE", "/cache?key=/plain")
    assert (s, b) == (200, b"Deleted: /plain\n")
    assert srv.get("/plain")[2].endswith(b"#2")

    s, _, b = srv.admin("DELETE", "/cache/all")
    assert (s, b) == (200, b"All cache cleared\n")
    assert json.loads(srv.admin("GET", "/cache/status")[2])["status"] == "empty"

    doc = {"key": "/pushed", "data": '{"pushed": true}', "searchable_fields": "true"}
    s, h, b = srv.admin("POST", "/cache/json", body=json.dumps(doc))
    assert (s, b) == (200, b'{"status":"ok"}\n')
    s, h, b = srv.get("/pushed")
    assert (s, h["content-type"], b) == (200, "application/json", b'{"pushed": true}')
    assert srv.admin("POST", "/cache/json", body="{nope")[0:1] == (400,)
    assert srv.admin("POST", "/cache/json", body='{"key": "k"}')[2] == b"Missing key or data\n"
    s, _, b = srv.admin("POST", "/cache/cleanup")
    assert (s, json.loads(b)) == (200, {"status": "ok", "cleaned": 0})
    s, _, b = srv.admin("GET", "/routes")
    assert (s, json.loads(b)) == (200, {"total_routes": 0, "routes": []})


def test_second_instance_on_the_same_segments_refuses_to_start(velkora, backend, tmp_path):
    first = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"})
    body = first.get("/shared-key")[2]
    for setting in ("shm_key", "json_shm_key"):
        key = 0x56000000 + first.port if setting == "shm_key" else 0x48000000 + first.port
        second = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", setting: key},
                         wait=False)
        assert second.proc.wait(timeout=30) == 3  # the supervisor would not restart it either
        out = second.output()
        assert f"❌ Shared memory segment 0x{key:X} ({setting}) is attached by a running server" in out
        assert f"set another {setting}" in out
    # The first still serves from its own segment.
    s, h, b = first.get("/shared-key")
    assert (s, b) == (200, body) and h["x-powered-by"] == "Velkora"
    assert backend.hits() == 1
    # Once it has stopped (or crashed: the kernel detaches a dead process) the key is free again.
    first.proc.kill()
    first.proc.wait()
    third = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all",
                          "shm_key": 0x56000000 + first.port})
    assert third.get("/shared-key")[2].endswith(b"#2")


def header_lines(raw):
    """The head lines of a raw answer after the status line."""
    return raw.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")[1:]


# End-to-end header lines a hit must replay exactly as the backend sent them.
REPLAYED = [
    "Content-Type: text/html; charset=iso-8859-1",
    'ETag: "abc-123"',
    "Content-Security-Policy: default-src 'self'; img-src *",
    "X-Frame-Options: DENY",
    "X-Content-Type-Options: nosniff",
    "Strict-Transport-Security: max-age=31536000; includeSubDomains",
    'Content-Disposition: attachment; filename="report.html"',
    "Link: </style.css>; rel=preload; as=style",
    "Last-Modified: Tue, 15 Nov 1994 12:45:26 GMT",
]


def test_hit_replays_the_answers_own_header_lines(cached, backend):
    srv = cached()
    path = "/full?" + urllib.parse.urlencode(
        [("hdr", h) for h in REPLAYED[1:]] + [("hdr", "Keep-Alive: timeout=5"), ("hdr", "X-Cache-TTL: 600"),
                                           ("ctype", "text/html; charset=iso-8859-1"), ("body", "<p>caf\xe9</p>")])
    miss = srv.raw(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    hit = srv.raw(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    assert backend.hits() == 1
    assert miss.partition(b"\r\n\r\n")[2] == hit.partition(b"\r\n\r\n")[2]
    lines = header_lines(hit)
    assert "X-Powered-By: Velkora" in lines
    for line in REPLAYED:
        assert lines.count(line) == 1, line
    names = [ln.split(":", 1)[0].lower() for ln in lines]
    for once in ["content-type", "content-length", "connection", "date", "age"]:
        assert names.count(once) == 1, once
    # Hop-by-hop lines and the instruction to this cache are not replayed.
    assert "keep-alive" not in names and "x-cache-ttl" not in names
    assert "Connection: close" in lines


@pytest.mark.parametrize("hdr,stored", [
    ("cache-control: no-store", False),
    ("cache-control: private", False),
    ("set-cookie: sid=1", False),
    ("vary: accept-language", False),
    ("pragma: no-cache", False),
    ("vary: accept-encoding", True),
    ("cache-control: max-age=60", True),
])
def test_lower_case_answer_headers_count(cached, backend, hdr, stored):
    srv = cached()
    path = "/lc?" + q(hdr=hdr)
    srv.get(path)
    srv.get(path)
    assert backend.hits() == (1 if stored else 2)


def test_lower_case_content_encoding_is_described_on_hits(cached, backend):
    srv = cached()
    path = "/lcz?" + q(lower="1", gzip="1", body="lower-case coding " * 10)
    ae = {"Accept-Encoding": "gzip"}
    srv.get(path, headers=ae)
    s, h, b = srv.get(path, headers=ae)
    assert h["x-powered-by"] == "Velkora" and h["content-encoding"] == "gzip"
    assert gzip.decompress(b) == b"lower-case coding " * 10
    assert backend.hits() == 1


def test_answer_varying_on_other_headers_is_not_stored(cached, backend):
    srv = cached()
    path = "/greeting?" + q(hdr="Vary: Accept-Language")
    de = srv.get(path, headers={"Accept-Language": "de"})[2]
    fr = srv.get(path, headers={"Accept-Language": "fr"})[2]
    assert de.endswith(b"#1") and fr.endswith(b"#2")  # the French client got its own answer
    for v in ["Accept-Encoding, User-Agent", "*"]:
        p = "/v?" + q(hdr="Vary: " + v)
        srv.get(p)
        srv.get(p)
    assert backend.hits() == 6
    p = "/v?" + q(hdr="Vary: Accept-Encoding")
    srv.get(p)
    assert srv.get(p)[1]["x-powered-by"] == "Velkora"
    assert backend.hits() == 7


def test_answer_above_the_object_limit_is_streamed_not_stored(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all",
                        "cache_max_object_size_mb": 1, "shm_size_mb": 64})
    size = 1024 * 1024 + 4096
    for path in [f"/huge?size={size}", f"/huge?size={size}&chunked=1"]:
        for _ in range(2):
            s, h, b = srv.get(path)
            assert s == 200 and "x-powered-by" not in h
            if "chunked" in path:
                b = dechunk(b)
            assert b == b"x" * size
    assert backend.hits() == 4
    small = "/small?size=1000"
    srv.get(small)
    assert srv.get(small)[1]["x-powered-by"] == "Velkora"
