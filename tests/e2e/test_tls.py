"""TLS on the main port against the real binary: certificates made by openssl, real clients (Python
`ssl`, strict about a missing close notification, and curl), the set-up failures that fall back to
plain HTTP, old protocols and bad input on the TLS port, keep-alive over TLS, and a reload that
cannot switch TLS off."""
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import warnings

import pytest

from helpers import parse_response, raw_request, read_all
from test_inline import FILES as INLINE_FILES, RULES as INLINE_RULES, SMALL, HoldingBackend, strip_dates

ALLOW = ("RULE: allow\n  PATTERN: /allow\n  ACTION: allow\n  RESPONSE_BODY: {\"ok\": true}\n"
         "RULE: other\n  PATTERN: /other\n  ACTION: allow\n  RESPONSE_BODY: {\"other\": 1}\n")
FILES = "RULE: files\n  PATTERN: /public/*\n  ACTION: file\n  ROOT: .\n"


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """Two self-signed RSA 2048 certificates for localhost (a and b) with owner-only keys."""
    d = tmp_path_factory.mktemp("certs")
    for name in ("a", "b"):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.crt")],
                       check=True, capture_output=True)
        os.chmod(d / f"{name}.key", 0o600)
    return d


def tls_server(velkora, certs, cert="a.crt", key="a.key", conf=None, **kw):
    base = {"tls_enabled": 1, "tls_cert_file": str(certs / cert), "tls_key_file": str(certs / key)}
    base.update(conf or {})
    return velkora(conf=base, **kw)


def client_context(certs, max_version=None):
    """Verifies the chain against certificate a and the host name localhost."""
    ctx = ssl.create_default_context(cafile=str(certs / "a.crt"))
    # Python sets this by default; cleared, an answer whose close notification never came fails.
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    if max_version:
        ctx.maximum_version = max_version
    return ctx


def tls_connect(port, certs, timeout=15, **kw):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return client_context(certs, **kw).wrap_socket(raw, server_hostname="localhost",
                                                   suppress_ragged_eofs=False)


def tls_exchange(port, certs, data, **kw):
    """Sends `data` over TLS and returns everything until the server's close notification (a close
    without one raises ssl.SSLEOFError)."""
    with tls_connect(port, certs, **kw) as s:
        s.sendall(data)
        return read_to_close(s)


def read_to_close(s):
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            return out
        out += b


def request(method, path, headers=None, body=b""):
    h = {"Host": "localhost"}
    h.update(headers or {})
    if body:
        h["Content-Length"] = str(len(body))
    return (f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items())
            + "\r\n").encode() + body


def tls_get(port, certs, path, headers=None, **kw):
    return parse_response(tls_exchange(port, certs, request("GET", path, headers), **kw))


class Reader:
    """Answers framed by Content-Length, one at a time, from a kept TLS connection."""

    def __init__(self, s):
        self.s, self.buf = s, b""

    def answer(self):
        while b"\r\n\r\n" not in self.buf:
            b = self.s.recv(65536)
            assert b, "closed before an answer"
            self.buf += b
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        status, headers, _ = parse_response(head + b"\r\n\r\n")
        n = int(headers["content-length"])
        while len(rest) < n:
            b = self.s.recv(65536)
            assert b, "closed inside a body"
            rest += b
        self.buf = rest[n:]
        self.raw = head + b"\r\n\r\n" + rest[:n]  # the answer's bytes as they came
        return status, headers, rest[:n]


def client_hello(max_version=None, min_version=None):
    """The bytes of a real ClientHello (Python's own, or limited to the given versions)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    if max_version:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # lets the old protocol be offered at all
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version, ctx.maximum_version = min_version, max_version
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def record_types(data):
    """The content type of each TLS record in `data` (21 alert, 22 handshake, 23 data)."""
    types, i = [], 0
    while i + 5 <= len(data):
        types.append(data[i])
        i += 5 + int.from_bytes(data[i + 3:i + 5], "big")
    return types


def assert_no_answer(got, what):
    """Nothing but (at most) a TLS alert: no ServerHello, no data, no HTTP."""
    assert not got.startswith(b"HTTP"), what
    assert set(record_types(got)) <= {21}, (what, got[:40])


def open_after_draining(s):
    """Reads what has arrived; true when the server has not closed the connection."""
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def test_rules_proxy_cache_post_and_files_over_tls(velkora, backend, certs):
    data = os.urandom(200_000)
    srv = tls_server(velkora, certs, conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"},
                     rules=ALLOW + FILES, files={"public/data.bin": data})
    out = srv.output()
    assert "✅ TLS initialized (OpenSSL)\n" in out and "\n✅ TLS initialized\n" in out
    assert "🔍 Cipher suite set: ECDHE-RSA-AES128-GCM-SHA256" in out

    assert tls_get(srv.port, certs, "/allow")[::2] == (200, b'{"ok": true}')

    # The configured certificate (also verified as the chain), and the configured TLS 1.2 suite.
    with tls_connect(srv.port, certs, max_version=ssl.TLSVersion.TLSv1_2) as s:
        with open(certs / "a.crt") as f:
            assert s.getpeercert(binary_form=True) == ssl.PEM_cert_to_DER_cert(f.read())
        assert s.version() == "TLSv1.2"
        assert s.cipher()[0] == "ECDHE-RSA-AES128-GCM-SHA256"
        s.sendall(request("GET", "/allow"))
        assert parse_response(read_to_close(s))[0] == 200

    # A proxied answer, then its cache hit; both end with the close notification.
    s1, h1, b1 = tls_get(srv.port, certs, "/page?x=1")
    s2, h2, b2 = tls_get(srv.port, certs, "/page?x=1")
    assert (s1, b1) == (200, b"backend /page?x=1 #1")
    assert (s2, b2) == (200, b1) and h2["x-powered-by"] == "Velkora"
    assert backend.hits() == 1

    # 1 MB relayed byte for byte both ways (the echo answers the head and the body it received).
    payload = os.urandom(1 << 20)
    status, headers, body = parse_response(
        tls_exchange(srv.port, certs, request("POST", "/echo", {"Content-Type": "application/octet-stream"},
                                              payload)))
    assert status == 200
    assert body.endswith(b"\r\n\r\n" + payload) and int(headers["content-length"]) == len(body)

    # A body too large for the server is refused before it is read; still a clean TLS close.
    refused = tls_exchange(srv.port, certs, b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n")
    assert parse_response(refused)[0] == 413

    # A "file" rule: the whole file in 16 KiB records, and a range.
    status, headers, body = tls_get(srv.port, certs, "/public/data.bin")
    assert (status, body) == (200, data)
    status, headers, body = tls_get(srv.port, certs, "/public/data.bin", {"Range": "bytes=100000-100999"})
    assert (status, headers["content-range"], body) == (206, "bytes 100000-100999/200000", data[100000:101000])

    # curl, verifying the chain and the name.
    port = srv.port
    r = subprocess.run(["curl", "-sS", "--cacert", str(certs / "a.crt"), "--resolve", f"localhost:{port}:127.0.0.1",
                        f"https://localhost:{port}/allow"], capture_output=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, b'{"ok": true}'), r.stderr


def test_keep_alive_over_tls(velkora, certs):
    srv = tls_server(velkora, certs, conf={"keepalive_timeout": 2}, rules=ALLOW)
    start = time.time()
    with tls_connect(srv.port, certs) as s:
        rd = Reader(s)
        for i in range(3):
            s.sendall(request("GET", "/allow"))
            status, headers, body = rd.answer()
            assert (status, body) == (200, b'{"ok": true}'), i
            assert headers.get("connection") != "close"
            # Idle between requests: the session waits in a connection loop and comes back.
            if i == 1:
                time.sleep(0.5)
        # A pipelined pair in one write: both answered, in order.
        s.sendall(request("GET", "/allow") + request("GET", "/other"))
        assert rd.answer()[2] == b'{"ok": true}'
        assert rd.answer()[2] == b'{"other": 1}'
        # Left idle: closed after the keep-alive time-out with a close notification.
        assert read_to_close(s) == b""
        assert time.time() - start >= 2
    # A request asking for the close is answered and closed cleanly.
    raw = tls_exchange(srv.port, certs, request("GET", "/allow", {"Connection": "close"}))
    status, headers, body = parse_response(raw)
    assert (status, headers["connection"], body) == (200, "close", b'{"ok": true}')


@pytest.mark.parametrize("cert,key,line", [
    ("a.crt", "b.key", "❌ Certificate and key do not match"),
    ("missing.crt", "a.key", "❌ Failed to load certificate: "),
])
def test_failed_setup_serves_plain_http(velkora, certs, cert, key, line):
    srv = tls_server(velkora, certs, cert=cert, key=key, rules=ALLOW)
    out = srv.output()
    assert line in out and "❌ TLS initialization failed\n" in out
    assert "✅ TLS initialized" not in out
    status, _, body = srv.get("/allow")
    assert (status, body) == (200, b'{"ok": true}')


def test_tls11_only_client_gets_no_server_hello(velkora, certs):
    srv = tls_server(velkora, certs, rules=ALLOW)
    hello = client_hello(max_version=ssl.TLSVersion.TLSv1_1, min_version=ssl.TLSVersion.TLSv1_1)
    assert hello[9:11] == b"\x03\x02"  # the hello's version: TLS 1.1
    got = raw_request(srv.port, hello + request("GET", "/allow"))
    assert_no_answer(got, "TLS 1.1 hello")
    assert "❌ SSL handshake failed:" in srv.output()


def test_bad_input_is_closed_without_an_answer_within_the_handshake_budget(velkora, certs):
    budget = 6.0  # client_timeout_ms: the whole handshake's budget from the connection's admission
    srv = tls_server(velkora, certs, conf={"client_timeout_ms": int(budget * 1000)}, rules=ALLOW)
    hello = client_hello()
    cases = {
        "garbage": os.urandom(300),
        "plain HTTP": request("GET", "/allow"),
        "truncated hello": hello[:40],
    }
    conns = []  # (what, socket, opened at)
    for what, data in cases.items():
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=budget + 15)
        s.sendall(data)
        conns.append((what, s, time.time()))
    silent = []
    for _ in range(40):
        silent.append(socket.create_connection(("127.0.0.1", srv.port), timeout=budget + 15))
    opened = time.time()
    # A hello trickled a byte at a time: each byte well within any read time-out.
    trickler = socket.create_connection(("127.0.0.1", srv.port), timeout=budget + 15)
    stop = threading.Event()

    def trickle():
        for i in range(len(hello)):
            if stop.wait(0.3):
                return
            try:
                trickler.send(hello[i:i + 1])
            except OSError:
                return
    t = threading.Thread(target=trickle)
    t.start()
    trickle_start = time.time()
    # Finished the handshake, never sends a request: closed after the read time-out, cleanly.
    quiet = tls_connect(srv.port, certs, timeout=budget + 15)
    quiet_start = time.time()
    try:
        # Another client is served at once, before any silent connection was let go.
        assert tls_get(srv.port, certs, "/allow")[::2] == (200, b'{"ok": true}')
        assert all(open_after_draining(s) for s in silent)

        for what, s, at in conns:
            got = read_all(s)
            assert_no_answer(got, what)
            assert time.time() - at < budget + 8, what
        for s in silent:
            assert read_all(s) == b""
        assert budget - 1 < time.time() - opened < budget + 8
        got = read_all(trickler)
        assert_no_answer(got, "trickled hello")
        assert time.time() - trickle_start < budget + 8
        assert read_to_close(quiet) == b""
        assert budget - 1 < time.time() - quiet_start < budget + 8
    finally:
        stop.set()
        t.join()
        for s in silent + [c[1] for c in conns] + [trickler, quiet]:
            s.close()
    # Every worker was freed: the server still answers.
    assert tls_get(srv.port, certs, "/allow")[0] == 200


def test_reload_does_not_switch_tls_and_admin_stays_plain(velkora, certs):
    srv = tls_server(velkora, certs, conf={"admin_secret": "s3cret"}, rules=ALLOW)
    path = os.path.join(srv.workdir, "velkora.conf")
    with open(path) as f:
        text = f.read().replace("tls_enabled = 1", "tls_enabled = 0")
    with open(path, "w") as f:
        f.write(text)
    srv.admin("GET", "/stats")  # waits for the admin port
    answer = raw_request(srv.admin_port, b"POST /__cv_admin__/reload HTTP/1.1\r\nHost: localhost\r\n"
                         b"X-Admin-Secret: s3cret\r\nContent-Length: 0\r\n\r\n")
    assert answer == b"HTTP/1.1 200 OK\r\n\r\nConfig reloaded\n"
    # The port still speaks TLS only.
    assert tls_get(srv.port, certs, "/allow")[::2] == (200, b'{"ok": true}')
    assert_no_answer(raw_request(srv.port, request("GET", "/allow")), "plain request after reload")


def test_lua_reload_is_the_server_reload(velkora, certs):
    """velkora.system.reload applies a file whole or refuses it (the running record stays), like the
    admin route; it never switches TLS either."""
    app = ('function handle_request(path, method, body)\n'
           '  if path == "/lua/reload" then return tostring(velkora.system.reload()) end\n'
           '  return tostring(velkora.config.get().backend_host)\n'
           'end\n')
    srv = tls_server(velkora, certs, conf={"backend": "127.0.0.1:3001"}, files={"orrin/main.lua": app})
    path = os.path.join(srv.workdir, "velkora.conf")
    with open(path) as f:
        good = f.read()
    with open(path, "w") as f:
        f.write(good.replace("127.0.0.1:3001", "127.0.0.2:3001") + "tls_enabled = 0\n\0")
    assert tls_get(srv.port, certs, "/lua/reload")[2] == b"false"  # a NUL byte: refused whole
    assert "❌ Config reload failed" in srv.output()
    assert tls_get(srv.port, certs, "/lua/host")[2] == b"127.0.0.1"
    with open(path, "w") as f:
        f.write(good.replace("127.0.0.1:3001", "127.0.0.2:3001") + "tls_enabled = 0\n")
    assert tls_get(srv.port, certs, "/lua/reload")[2] == b"true"
    assert tls_get(srv.port, certs, "/lua/host")[2] == b"127.0.0.2"


def test_handshakes_waiting_for_the_client_hold_no_worker(velkora, certs):
    # Two workers and no growth: handshakes stalled after the server's flight must leave them free.
    srv = tls_server(velkora, certs, rules=ALLOW,
                     conf={"pool_prewarm": 2, "pool_elastic_enabled": 0, "client_timeout_ms": 30000})
    stalled = []
    try:
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            s.sendall(client_hello())
            stalled.append(s)
        for s in stalled:
            assert s.recv(1) == b"\x16"  # the ServerHello: the server now waits for the client
        assert tls_get(srv.port, certs, "/allow", timeout=10)[::2] == (200, b'{"ok": true}')
        assert all(open_after_draining(s) for s in stalled)
    finally:
        for s in stalled:
            s.close()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_a_session_resumes_on_the_next_connections(velkora, certs, version):
    srv = tls_server(velkora, certs, rules=ALLOW)
    ctx = client_context(certs, max_version=version)

    def get(session):
        raw = socket.create_connection(("127.0.0.1", srv.port), timeout=15)
        with ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False, session=session) as s:
            s.sendall(request("GET", "/allow"))
            got = parse_response(read_to_close(s))  # a TLS 1.3 ticket comes after the handshake
            return got[::2], s.session, s.session_reused, s.version()

    answer, session, reused, negotiated = get(None)
    assert (answer, reused, negotiated) == ((200, b'{"ok": true}'), False, version.name.replace("_", "."))
    for _ in range(3):
        answer, session, reused, _ = get(session)
        assert (answer, reused) == ((200, b'{"ok": true}'), True)


def tls_stats(srv):
    return json.loads(srv.admin("GET", "/stats")[2])


def test_tls_answers_without_blocking_work_are_served_while_the_only_worker_is_held(velkora, certs):
    backend = HoldingBackend()
    blocker = None
    try:
        srv = tls_server(velkora, certs, rules=INLINE_RULES, files=INLINE_FILES,
                         conf={"backend": f"127.0.0.1:{backend.port}", "backend_timeout_ms": 60000,
                               "pool_max_pools": 1, "pool_prewarm": 1, "pool_elastic_enabled": 0,
                               "keepalive_timeout": 5})
        close = {"Connection": "close"}
        assert tls_get(srv.port, certs, "/hit", close)[0] == 200  # stored
        blocker = tls_connect(srv.port, certs, timeout=60)
        blocker.sendall(request("GET", "/held"))
        assert backend.wait_accepted(1), "the worker never reached the backend"
        cases = [
            ("/hit", 200, b'{"cached": "answer"}'),
            ("/deny", 403, b"Blocked\n"),
            ("/allow", 200, b'{"ok": true}'),
            ("/files/small.bin", 200, SMALL),
            ("/files/none.txt", 404, b"Not Found\n"),
            ("/api/x?q=1", 200, None),
        ]
        for path, status, body in cases:
            with tls_connect(srv.port, certs, timeout=10) as s:  # the first request of a session
                s.sendall(request("GET", path))
                got = Reader(s).answer()
            assert got[0] == status and body in (None, got[2]), (path, got)
        # A kept connection: a pipelined run, then requests after idle pauses, each answered here.
        with tls_connect(srv.port, certs, timeout=10) as s:
            rd = Reader(s)
            paths = ["/hit", "/allow", "/files/small.bin"] * 7  # past one round of answers
            s.sendall(b"".join(request("GET", p) for p in paths))
            for p in paths:
                status, headers, body = rd.answer()
                assert status == 200 and "connection" not in headers, p
            for path, status, body in cases:
                s.sendall(request("GET", path))
                got = rd.answer()
                assert got[0] == status and body in (None, got[2]), (path, got)
    finally:
        if blocker is not None:
            blocker.close()
        backend.close()


def test_tls_answers_are_the_same_bytes_and_counts_here_and_on_a_worker(velkora, backend, certs):
    srv = tls_server(velkora, certs, rules=INLINE_RULES, files=INLINE_FILES,
                     conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "keepalive_timeout": 5})
    assert tls_get(srv.port, certs, "/page?x=1", {"Connection": "close"})[2] == b"backend /page?x=1 #1"
    same = [request("GET", "/page?x=1"), request("GET", "/deny"), request("GET", "/allow"),
            request("GET", "/files/small.bin"), request("GET", "/api/x?q=1")]
    # One at a time on a kept connection: each is answered by the thread that watched it.
    with tls_connect(srv.port, certs) as s:
        rd = Reader(s)
        alone = []
        for r in same:
            s.sendall(r)
            rd.answer()
            alone.append(rd.raw)
    before = tls_stats(srv)
    # A hit, then a backend request that takes a worker: the worker answers what follows it.
    with tls_connect(srv.port, certs) as s:
        rd = Reader(s)
        s.sendall(same[0] + request("GET", "/page?x=2") + b"".join(same))
        rd.answer()
        first = rd.raw
        assert rd.answer()[2] == b"backend /page?x=2 #1"
        on_worker = []
        for _ in same:
            rd.answer()
            on_worker.append(rd.raw)
    after = tls_stats(srv)
    assert strip_dates(first) == strip_dates(alone[0])
    assert [strip_dates(a) for a in on_worker] == [strip_dates(a) for a in alone]
    assert b"X-Velkora-Version" in alone[0] and alone[2].endswith(b'{"ok": true}')
    # Seven requests, each counted once: two hits; misses for the fetch, the three non-deny
    # rule answers and the API answer.
    assert after["total_requests"] - before["total_requests"] == 7
    assert after["cache_hits"] - before["cache_hits"] == 2
    assert after["cache_misses"] - before["cache_misses"] == 4
    assert backend.hits() == 2
