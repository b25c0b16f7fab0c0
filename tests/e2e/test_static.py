"""Static files for "file" rules, served by the real binary from real files: path checks, index
files, types, validators and 304, byte ranges, gzip (precompressed siblings and on the fly, kept in
the response cache), attachments and HEAD."""
import gzip
import os
import re

import pytest

FILE_RULE = "RULE: files\n  PATTERN: *\n  ACTION: file\n  ROOT: ./public\n"
DATA_1000 = bytes(range(256)) * 3 + bytes(range(232))


def file_rule(**fields):
    return FILE_RULE + "".join(f"  {k.upper()}: {v}\n" for k, v in fields.items())


@pytest.fixture
def site(velkora):
    files = {
        "public/data.bin": DATA_1000,
        "public/hello.txt": "hello world",
        "public/index.html": "<h1>home</h1>",
        "public/docs/index.htm": "<p>docs</p>",
        "public/empty/.keep": "",
        "public/.env": "SECRET=1",
        "public/PHOTO.JPG": b"\xff\xd8\xff" + b"j" * 50,
        "public/files/report.pdf": b"%PDF-1.4 report",
        "secret.txt": "outside the root",
    }
    return velkora(rules=file_rule(), files=files)


def test_files_index_and_types(site):
    status, headers, body = site.get("/hello.txt")
    assert (status, body) == (200, b"hello world")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["content-length"] == "11"
    assert headers["accept-ranges"] == "bytes"
    assert headers["cache-control"] == "public, max-age=3600"
    assert headers["content-disposition"] == "inline"
    assert headers["connection"] == "close"
    assert re.fullmatch(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT", headers["last-modified"])

    # Index files; the type follows the name of the file served.
    for path, want in [("/", b"<h1>home</h1>"), ("/docs/", b"<p>docs</p>"), ("/docs", b"<p>docs</p>")]:
        status, headers, body = site.get(path)
        assert (status, body) == (200, want), path
        assert headers["content-type"] == "text/html; charset=utf-8", path
    assert site.get("/PHOTO.JPG")[1]["content-type"] == "image/jpeg"
    assert site.get("/data.bin")[1]["content-type"] == "application/octet-stream"


def test_path_checks(site):
    cases = [
        # Dot segments are resolved and slashes merged before any route: these never leave the root.
        ("/%2e%2e/secret.txt", 404, b"Not Found\n"),
        ("/..%2fsecret.txt", 404, b"Not Found\n"),
        ("/docs/../../secret.txt", 404, b"Not Found\n"),
        ("//etc/passwd", 404, b"Not Found\n"),
        ("/report..txt", 403, b"Forbidden\n"),
        ("/.env", 403, b"Forbidden\n"),
        ("/empty/", 403, b"Directory listing denied\n"),
        ("/missing.txt", 404, b"Not Found\n"),
        ("/hello.txt?v=2", 404, b"Not Found\n"),  # looked up literally
        ("/" + "a" * 2000, 404, b"Not Found\n"),  # long, but within every limit
        ("/" + "a" * 3000, 414, b"URI too long\n"),  # beyond what a file path may use
    ]
    for path, status, body in cases:
        got = site.get(path)
        assert (got[0], got[2]) == (status, body), path
    assert b"outside" not in site.raw(b"GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n")


def test_symlink_out_of_the_root_is_refused(velkora, tmp_path):
    srv = velkora(rules=file_rule(), files={"public/ok.txt": "ok", "secret.txt": "outside"})
    os.symlink(tmp_path / "secret.txt", tmp_path / "public" / "link.txt")
    os.symlink("ok.txt", tmp_path / "public" / "rel.txt")
    assert srv.get("/link.txt")[:3:2] == (403, b"Forbidden\n")
    assert srv.get("/rel.txt")[:3:2] == (200, b"ok")


def test_hidden_files_and_listing_settings(velkora):
    files = {"public/.env": "SECRET=1", "public/empty/x.txt": "x", "public/.git/config": "[core]"}
    srv = velkora(rules=file_rule(allow_hidden="true", directory_listing="yes", index=""), files=files)
    assert srv.get("/.env")[:3:2] == (200, b"SECRET=1")
    assert srv.get("/.git/config")[:3:2] == (200, b"[core]")
    assert srv.get("/empty/")[:3:2] == (501, b"Directory listing not implemented\n")
    srv2 = velkora(rules=file_rule(), files=files)
    assert srv2.get("/.env")[0] == 403
    # Hidden directories are refused like hidden files, whether or not the name exists.
    for path in ["/.git/config", "/.git/", "/.git/no-such-file", "/%2egit/config"]:
        assert srv2.get(path)[:3:2] == (403, b"Forbidden\n"), path


def test_hidden_directory_below_a_path_rule(velkora):
    rules = "RULE: public\n  PATTERN: /public/*\n  ACTION: file\n  ROOT: .\n"
    srv = velkora(rules=rules, files={"public/.git/config": "[core]", "public/ok.txt": "ok"})
    assert srv.get("/public/ok.txt")[:3:2] == (200, b"ok")
    assert srv.get("/public/.git/config")[:3:2] == (403, b"Forbidden\n")


def test_etag_and_304(site):
    status, headers, _ = site.get("/hello.txt")
    st = os.stat(os.path.join(site.workdir, "public", "hello.txt"))
    etag = '"%x-%x"' % (int(st.st_mtime), st.st_size)
    assert headers["etag"] == etag
    status, headers, body = site.get("/hello.txt", headers={"If-None-Match": etag})
    assert (status, body) == (304, b"")
    assert headers["etag"] == etag and headers["cache-control"] == "public, max-age=3600"
    assert "content-length" not in headers
    # Only If-None-Match decides, by weak comparison; the tag anywhere else in the head does not.
    for h, want in [({"If-None-Match": "W/" + etag}, 304), ({"If-None-Match": '"x", ' + etag}, 304),
                    ({"If-None-Match": "*"}, 304), ({"if-none-match": etag}, 304),
                    ({"If-None-Match": '"other"'}, 200), ({"X-Old-ETag": etag}, 200),
                    ({"Cookie": "v=" + etag}, 200), ({"If-Match": etag}, 200)]:
        assert site.get("/hello.txt", headers=h)[0] == want, h
    # If-Modified-Since alone is not examined.
    status, _, body = site.get("/hello.txt", headers={"If-Modified-Since": headers["last-modified"]})
    assert (status, body) == (200, b"hello world")


def test_header_lines_in_a_request_body_are_not_read(site):
    st = os.stat(os.path.join(site.workdir, "public", "hello.txt"))
    etag = '"%x-%x"' % (int(st.st_mtime), st.st_size)
    plain = site.raw(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    assert plain.endswith(b"\r\n\r\nhello world")
    for line in [b"Range: bytes=0-1", b"Accept-Encoding: gzip", b"If-None-Match: " + etag.encode()]:
        in_head = site.raw(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n" + line + b"\r\n\r\n")
        body = line + b"\r\n"
        in_body = site.raw(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                           % (len(body), body))
        assert in_head != plain, line  # in the head the line applies
        assert in_body == plain, line  # in the body it is only data


def test_byte_ranges_on_a_1000_byte_file(site):
    cases = [
        ("bytes=0-99", 206, 0, 99),
        ("bytes=-100", 206, 900, 999),
        ("bytes=500-", 206, 500, 999),
        ("bytes=2000-3000", 200, 0, 999),
        ("bytes=10-20,30-40", 206, 10, 20),
        ("bytes=abc", 200, 0, 999),
        ("items=0-1", 200, 0, 999),
        ("bytes=50-10", 200, 0, 999),
    ]
    for value, status, start, end in cases:
        got_status, headers, body = site.get("/data.bin", headers={"Range": value})
        assert got_status == status, value
        assert body == DATA_1000[start:end + 1], value
        assert headers["content-length"] == str(end - start + 1), value
        if status == 206:
            assert headers["content-range"] == f"bytes {start}-{end}/1000", value
        else:
            assert "content-range" not in headers, value


def test_range_switched_off(velkora):
    srv = velkora(rules=file_rule(range="0"), files={"public/data.bin": DATA_1000})
    status, _, body = srv.get("/data.bin", headers={"Range": "bytes=0-99"})
    assert (status, body) == (200, DATA_1000)


def test_gzip_on_the_fly_is_cached_until_the_file_changes(velkora, tmp_path):
    css = ("body { color: #123456; margin: 0 auto; }\n" * 250).encode()  # ~10 kB
    srv = velkora(rules=file_rule(), files={"public/style.css": css})
    path = tmp_path / "public" / "style.css"
    status, headers, body = srv.get("/style.css", headers={"Accept-Encoding": "gzip, deflate"})
    assert status == 200
    assert headers["content-encoding"] == "gzip"
    assert headers["vary"] == "Accept-Encoding"
    assert headers["content-type"] == "text/css; charset=utf-8"
    assert "etag" not in headers and "content-disposition" not in headers
    assert int(headers["content-length"]) == len(body) < len(css)
    assert gzip.decompress(body) == css

    # Same size and modification time: the compressed body comes from the cache, not the file.
    st = os.stat(path)
    path.write_bytes(css.replace(b"#123456", b"#abcdef"))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    _, _, again = srv.get("/style.css", headers={"Accept-Encoding": "gzip"})
    assert gzip.decompress(again) == css

    # A new modification time makes a new key: compressed afresh.
    os.utime(path, (st.st_mtime + 10, st.st_mtime + 10))
    _, _, fresh = srv.get("/style.css", headers={"Accept-Encoding": "gzip"})
    assert gzip.decompress(fresh) == css.replace(b"#123456", b"#abcdef")

    # A zero weight refuses gzip: the plain file, uncompressed.
    now = css.replace(b"#123456", b"#abcdef")
    for refusal in ["gzip;q=0", "gzip; q=0.0, deflate", "br, gzip;q=0, *"]:
        status, headers, body = srv.get("/style.css", headers={"Accept-Encoding": refusal})
        assert (status, body) == (200, now) and "content-encoding" not in headers, refusal
    status, headers, body = srv.get("/style.css", headers={"accept-encoding": "GZIP"})
    assert headers["content-encoding"] == "gzip" and gzip.decompress(body) == now
    # Clients that do not ask for gzip, and GZIP: false, get the plain file.
    status, headers, body = srv.get("/style.css")
    assert "content-encoding" not in headers and body == path.read_bytes()
    srv2 = velkora(rules=file_rule(gzip="false"), files={"public/style.css": css})
    assert "content-encoding" not in srv2.get("/style.css", headers={"Accept-Encoding": "gzip"})[1]


def test_gzip_skips_compressed_types_and_large_files(velkora):
    big = b"a" * (2 * 1024 * 1024 + 1)
    files = {"public/pic.png": b"\x89PNG" + b"p" * 4000, "public/big.txt": big, "public/empty.txt": b""}
    srv = velkora(conf={"cache_max_object_size_mb": 2}, rules=file_rule(), files=files)
    status, headers, body = srv.get("/pic.png", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and "content-encoding" not in headers and body.startswith(b"\x89PNG")
    status, headers, body = srv.get("/big.txt", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and "content-encoding" not in headers and body == big
    status, headers, body = srv.get("/empty.txt", headers={"Accept-Encoding": "gzip"})
    assert (status, body) == (200, b"") and "content-encoding" not in headers


def test_precompressed_sibling(velkora, tmp_path):
    plain = b"body { color: red; }\n" * 20
    packed = gzip.compress(plain)
    srv = velkora(rules=file_rule(), files={"public/style.css": plain, "public/style.css.gz": packed})
    status, headers, body = srv.get("/style.css", headers={"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    assert status == 200  # ranges are not honoured for a sibling
    assert body == packed
    assert headers["content-encoding"] == "gzip"
    assert headers["vary"] == "Accept-Encoding"
    assert headers["content-type"] == "text/css; charset=utf-8"
    st = os.stat(tmp_path / "public" / "style.css.gz")
    assert headers["etag"] == '"%x-%x"' % (int(st.st_mtime), st.st_size)
    assert headers["content-length"] == str(len(packed))
    assert srv.get("/style.css")[2] == plain


def test_attachments(velkora):
    files = {"public/files/report.pdf": b"%PDF-1.4", "public/files/style.css": b"a{}",
             "public/files/style.css.gz": gzip.compress(b"a{}")}
    srv = velkora(rules=file_rule(force_download="true"), files=files)
    headers = srv.get("/files/report.pdf")[1]
    assert headers["content-disposition"] == 'attachment; filename="report.pdf"'
    assert headers["content-type"] == "application/pdf"
    headers = srv.get("/files/style.css", headers={"Accept-Encoding": "gzip"})[1]
    assert headers["content-disposition"] == 'attachment; filename="style.css.gz"'
    srv2 = velkora(rules=file_rule(force_download="true", disposition="inline"), files=files)
    assert srv2.get("/files/report.pdf")[1]["content-disposition"] == 'attachment; filename="report.pdf"'
    srv3 = velkora(rules=file_rule(mime_override="text/x-custom", ttl=60), files=files)
    headers = srv3.get("/files/report.pdf")[1]
    assert headers["content-type"] == "text/x-custom"
    assert headers["cache-control"] == "public, max-age=60"


def test_head_gets_headers_only(site):
    raw = site.raw(b"HEAD /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert b"Content-Length: 11" in head
    assert body == b""


def test_root_not_configured(velkora):
    srv = velkora(rules="RULE: f\n  PATTERN: /*\n  ACTION: file\n")
    assert srv.get("/x.txt")[:3:2] == (500, b"file_root not configured\n")


def test_large_file_is_sent_whole(velkora):
    data = os.urandom(3 * 1024 * 1024 + 17)
    srv = velkora(rules=file_rule(), files={"public/blob.bin": data})
    status, headers, body = srv.get("/blob.bin")
    assert status == 200 and headers["content-length"] == str(len(data)) and body == data
