"""Full-text search against the real binary: admin routes, the public /api/search/ route, mapped
index files across restarts (SIGINT and kill -9), and a second process reading the segments through
the documented layout."""
import ctypes
import json
import os
import signal
import struct
import threading
import time

import pytest

from helpers import error_answer, http_request, raw_request

FT = {"ft_enabled": 1, "ft_size_mb": 256}
PREFIX = "/__cv_admin__"


def admin_raw(srv, method, path, body=b""):
    if isinstance(body, str):
        body = body.encode()
    srv.admin("GET", "/stats")  # waits for the admin listener once
    head = f"{method} {PREFIX}{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return raw_request(srv.admin_port, head.encode() + b"\r\n" + body)


def plain_json(text):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + text.encode() + b"\n"


def counted_json(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


def add(srv, index, doc_id, content):
    return admin_raw(srv, "POST", "/ft/index/add",
                     json.dumps({"index": index, "id": doc_id, "content": content}))


def search(srv, index, q):
    status, headers, body = srv.get(f"/api/search/{index}?q={q}")
    assert status == 200, body
    return headers, json.loads(body)


def wait_for(cond, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


# ---- admin routes ----

def test_index_lifecycle_answers(velkora):
    srv = velkora(conf=FT)
    assert admin_raw(srv, "POST", "/ft/index/create", '{"name":"books","language":"de","size_mb":2}') == \
        plain_json('{"status":"ok","index":"books","lang":"de","size_mb":2}')
    assert admin_raw(srv, "POST", "/ft/index/create", '{"name":"books"}') == error_answer(500, "Failed to create index")
    # Sizes the regions cannot hold or address are refused.
    for size in (0, -1, 4096, 1 << 40, '"8"'):
        body = '{"name":"bad%s","size_mb":%s}' % (abs(hash(str(size))) % 1000, size)
        assert admin_raw(srv, "POST", "/ft/index/create", body) == error_answer(500, "Failed to create index")
    assert admin_raw(srv, "POST", "/ft/index/create", "") == error_answer(400, "No body")
    assert admin_raw(srv, "POST", "/ft/index/create", "{nope") == error_answer(400, "Invalid JSON")
    assert admin_raw(srv, "POST", "/ft/index/create", '{"language":"en"}') == error_answer(400, "Missing name")
    # A name with a quote stays one JSON string everywhere it is printed.
    assert admin_raw(srv, "POST", "/ft/index/create", '{"name":"q\\"x","size_mb":1}').startswith(b"HTTP/1.1 200")

    raw = admin_raw(srv, "GET", "/ft/index/list")
    body = raw.partition(b"\r\n\r\n")[2]
    assert raw == counted_json(body)
    listed = json.loads(body)["indexes"]
    assert [(e["name"], e["lang"], e["size_mb"], e["docs"]) for e in listed] == [("books", "de", 2, 0), ('q"x', "en", 1, 0)]
    assert listed[0]["offset"] == 2592 and listed[1]["offset"] == 2592 + 2 * 1048576

    raw = admin_raw(srv, "GET", "/ft/index/stats?index=books")
    info = json.loads(raw.partition(b"\r\n\r\n")[2])
    assert info["name"] == "books" and info["size_mb"] == 2 and info["created"] > 0
    assert admin_raw(srv, "GET", "/ft/index/stats?index=nope") == error_answer(404, "Index not found")
    assert admin_raw(srv, "GET", "/ft/index/stats") == error_answer(400, "Missing index parameter")

    assert admin_raw(srv, "DELETE", "/ft/index/drop?index=books") == plain_json('{"status":"ok","index":"books"}')
    assert admin_raw(srv, "DELETE", "/ft/index/drop?index=books") == error_answer(404, "Index not found")
    # Dropped space is not reused: a new index of the same name lies above the old one.
    admin_raw(srv, "POST", "/ft/index/create", '{"name":"books","size_mb":1}')
    listed = json.loads(admin_raw(srv, "GET", "/ft/index/list").partition(b"\r\n\r\n")[2])["indexes"]
    assert [e["name"] for e in listed] == ['q"x', "books"] and listed[1]["offset"] == 2592 + 3 * 1048576

    assert admin_raw(srv, "GET", "/pools/stats") == counted_json(
        b'{"pool":"SEARCH","entries":0,"size_mb":0,"hits":0,"misses":0,"status":"active"}')
    assert admin_raw(srv, "DELETE", "/pools/search/clear") == b'HTTP/1.1 200 OK\r\n\r\n{"status":"ok"}\n'
    assert wait_for(lambda: "✅ Pool 1 cleared (TEMP implementation)" in srv.output())


def test_add_batch_and_stats(velkora):
    srv = velkora(conf=FT)
    admin_raw(srv, "POST", "/ft/index/create", '{"name":"docs","size_mb":2}')
    assert add(srv, "docs", 7, "alpha beta") == plain_json('{"status":"ok","doc_id":7,"index":"docs"}')
    assert add(srv, "docs", 4294967295, "gamma") == plain_json('{"status":"ok","doc_id":4294967295,"index":"docs"}')
    missing = error_answer(400, "Missing index, id, or content")
    # Ids that would wrap onto another document, and non-integers, are refused.
    for bad in (-1, 4294967296, 1.5, '"3"', None):
        assert admin_raw(srv, "POST", "/ft/index/add",
                         json.dumps({"index": "docs", "id": bad, "content": "x"})) == missing
    assert admin_raw(srv, "POST", "/ft/index/add", '{"index":"docs","id":1}') == missing
    assert add(srv, "docs", 9, "") == error_answer(500, "Failed to add document")

    batch = {"index": "docs", "documents": [
        {"id": 1, "content": "one"}, {"id": 2}, {"id": -5, "content": "neg"}, {"content": "noid"},
        {"id": 3, "content": "three"}, "notanobject"]}
    assert admin_raw(srv, "POST", "/ft/index/batch", json.dumps(batch)) == \
        plain_json('{"status":"ok","added":2,"total":6,"index":"docs"}')
    assert admin_raw(srv, "POST", "/ft/index/batch", '{"index":"docs"}') == error_answer(400, "Missing index or documents")

    raw = admin_raw(srv, "GET", "/ft/stats?index=docs")
    body = raw.partition(b"\r\n\r\n")[2]
    assert raw == counted_json(body)
    st = json.loads(body)
    assert (st["index"], st["doc_count"], st["language"], st["storage"]) == ("docs", 4, "en", "SHM")
    assert st["max_docs"] == (5 * 2 * 1048576 - 3720) // 3200
    assert admin_raw(srv, "GET", "/ft/stats?index=none") == error_answer(500, "Failed to get stats")
    assert admin_raw(srv, "GET", "/ft/stats") == error_answer(400, "Missing 'index' parameter")
    # The registry copy of the counts follows every add.
    listed = json.loads(admin_raw(srv, "GET", "/ft/index/list").partition(b"\r\n\r\n")[2])["indexes"]
    assert listed[0]["docs"] == 4


def test_admin_search_uses_index_admin(velkora):
    srv = velkora(conf=FT)
    for i, text in enumerate(["red apple", "green apple", "red car"], 1):
        add(srv, "admin", i, text)
    raw = admin_raw(srv, "GET", "/ft/search?q=red+car")
    body = raw.partition(b"\r\n\r\n")[2]
    assert raw == counted_json(body)
    res = json.loads(body)
    assert [r["id"] for r in res["results"]] == [3, 1] and res["total"] == 2
    assert admin_raw(srv, "GET", "/ft/search?q=") == error_answer(500, "Search failed")
    assert admin_raw(srv, "GET", "/ft/search") == error_answer(400, "Missing query parameter")
    assert admin_raw(srv, "GET", "/ft/search?q=a%00b") == error_answer(400, "Invalid query")
    assert "🔍 Admin search: 'red car'" in srv.output()


# ---- public search ----

def test_public_search_ranking_and_forms(velkora):
    srv = velkora(conf=FT)
    for i in range(1, 26):
        add(srv, "shop", i, f"widget number {i}" + (" rare" if i == 5 else ""))
    for i in range(26, 31):
        add(srv, "shop", i, f"[Tools] Hammer Model{i} 15, 99 EUR")
    status, headers, body = srv.get("/api/search/shop?q=widget")
    assert status == 200 and headers["x-cache"] == "FT-SEARCH" and headers["x-index"] == "shop"
    assert int(headers["content-length"]) == len(body)
    res = json.loads(body)
    # 25 equal scores: the first 20 in position order, total counts all.
    assert res["total"] == 25 and [r["id"] for r in res["results"]] == list(range(1, 21))
    assert res["results"][0]["snippet"] == "widget number 1"
    _, res = search(srv, "shop", "widget+rare")
    assert res["results"][0]["id"] == 5 and res["total"] == 25

    # No match: suggestions from terms one or two edits away, titled after the "]".
    _, res = search(srv, "shop", "hammerx")
    # Every document titles itself "Hammer": one suggestion, from the newest posting.
    assert res == {"results": [], "total": 0, "suggestions": [{"doc_id": 30, "word": "Hammer", "distance": 1}]}

    # Unknown index: the empty answer; no "?q=": 400; empty query: the 24-byte empty answer.
    status, headers, body = srv.get("/api/search/nothing?q=widget")
    assert (status, body, headers["content-length"]) == (200, b'{"results":[],"total":0}', "24")
    status, _, body = srv.get("/api/search/shop?q=")
    assert body == b'{"results":[],"total":0}'
    assert raw_request(srv.port, b"GET /api/search/shop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") \
        .startswith(b"HTTP/1.1 400 Missing q parameter")
    # A name that would break the X-Index header line is refused.
    assert raw_request(srv.port, b"GET /api/search/a%0d%0aX-Evil:1?q=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") \
        .startswith(b"HTTP/1.1 400 Invalid index name")
    # Without a name the index "main" is searched.
    add(srv, "main", 1, "mainword here")
    add(srv, "main", 2, "other text")
    headers, res = search(srv, "", "mainword")
    assert headers["x-index"] == "main" and res["results"][0]["id"] == 1


def test_public_query_decoding_and_json_safety(velkora):
    srv = velkora(conf=FT)
    add(srv, "t", 1, 'Tom & Jerry say "hi" \\ \x01 ' + "é" * 30)
    add(srv, "t", 2, "unrelated words")
    # "%26" is a literal "&" inside the query; "&" ends it.
    _, res = search(srv, "t", "jerry%26tom&ignored=1")
    assert res["total"] == 1
    snippet = res["results"][0]["snippet"]
    # Cut at 50 bytes, then back to a character boundary: no broken "é" at the end.
    assert snippet.startswith('Tom & Jerry say "hi" \\ \x01 ') and snippet.endswith("é")
    assert len(snippet.encode()) <= 50


def test_analysers_on_utf8(velkora):
    srv = velkora(conf=FT)
    admin_raw(srv, "POST", "/ft/index/create", '{"name":"ar","language":"ar","size_mb":1}')
    admin_raw(srv, "POST", "/ft/index/create", '{"name":"ru","language":"ru","size_mb":1}')
    admin_raw(srv, "POST", "/ft/index/create", '{"name":"de","language":"de","size_mb":1}')
    add(srv, "ar", 1, "أحمد في البيت")
    add(srv, "ar", 2, "كتاب جديد")
    add(srv, "ru", 1, "Москва столица")
    add(srv, "ru", 2, "другой текст")
    add(srv, "de", 1, "Der Hund und die Katze")
    add(srv, "de", 2, "ein Vogel")
    from urllib.parse import quote
    # Alef with hamza and plain alef give one term.
    _, res = search(srv, "ar", quote("احمد"))
    assert [r["id"] for r in res["results"]] == [1]
    _, res = search(srv, "ru", quote("Москва"))
    assert [r["id"] for r in res["results"]] == [1]
    # "Der" is normalised to a stop word and dropped; the query then matches nothing.
    _, res = search(srv, "de", "Der")
    assert res["total"] == 0
    _, res = search(srv, "de", "HUND")
    assert [r["id"] for r in res["results"]] == [1]


# ---- mapped files ----

def mmap_conf(path, size=2):
    return dict(FT, ft_index="books", ft_index_books_storage="mmap", ft_index_books_mmap_file=str(path),
                ft_index_books_size_mb=size)


def test_mapped_index_survives_restarts(velkora, tmp_path):
    path = tmp_path / "books.idx"
    srv = velkora(conf=mmap_conf(path))
    assert "   ✅ MMAP: %s (2 MB)" % path in srv.output()
    for i in range(1, 6):
        add(srv, "books", i, f"volume {i} of the saga")
    add(srv, "books", 6, "appendix")
    st1 = json.loads(admin_raw(srv, "GET", "/ft/stats?index=books").partition(b"\r\n\r\n")[2])
    assert st1["storage"] == "MMAP" and st1["mmap_file"] == str(path)
    _, before = search(srv, "books", "appendix")
    assert srv.stop() == 0

    # Another configured size neither truncates nor reformats the file.
    srv = velkora(conf=mmap_conf(path, size=4))
    assert os.path.getsize(path) == 2 * 1048576
    assert "configured 4 MB ignored" in srv.output()
    st2 = json.loads(admin_raw(srv, "GET", "/ft/stats?index=books").partition(b"\r\n\r\n")[2])
    for k in ("doc_count", "term_count", "max_docs", "max_terms", "max_postings"):
        assert st2[k] == st1[k]
    # The registry's copies of the counts come from the file, not from zero.
    listed = json.loads(admin_raw(srv, "GET", "/ft/index/list").partition(b"\r\n\r\n")[2])
    assert [e["docs"] for e in listed["indexes"] if e["name"] == "books"] == [6]
    info = json.loads(admin_raw(srv, "GET", "/ft/index/stats?index=books").partition(b"\r\n\r\n")[2])
    assert info["docs"] == 6
    _, after = search(srv, "books", "appendix")
    assert after == before
    srv.stop(signal.SIGKILL)


def test_kill_9_during_acknowledged_adds(velkora, tmp_path):
    path = tmp_path / "books.idx"
    srv = velkora(conf=mmap_conf(path))
    acked = []
    stop = threading.Event()

    def writer():
        i = 1
        while not stop.is_set():
            try:
                raw = add(srv, "books", i, f"entry{i} shared text")
            except OSError:
                return
            if raw.startswith(b"HTTP/1.1 200"):
                acked.append(i)
            i += 1

    t = threading.Thread(target=writer)
    t.start()
    assert wait_for(lambda: len(acked) >= 50)
    os.kill(srv.proc.pid, signal.SIGKILL)
    srv.proc.wait()
    stop.set()
    t.join()

    srv = velkora(conf=mmap_conf(path))
    for i in acked[::7] + acked[-3:]:
        _, res = search(srv, "books", f"entry{i}")
        assert [r["id"] for r in res["results"]] == [i], i
    _, res = search(srv, "books", "shared")
    assert isinstance(res["total"], int)


def test_foreign_file_is_refused_and_left_alone(velkora, tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"precious data, not an index\n" * 10)
    srv = velkora(conf=mmap_conf(path))
    assert "   ❌ MMAP initialization failed for books" in srv.output()
    assert path.read_bytes() == b"precious data, not an index\n" * 10


# ---- a second process reads the segments ----

def _segment_stat(shmid):
    with open("/proc/sysvipc/shm") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1]) == shmid:
                return fields[2], int(fields[3])
    return None


def test_second_process_reads_documented_layout(velkora):
    # Keys of this worker's own: another test's server never holds them.
    reg_key, base_key = 0x4D000000 | (os.getpid() & 0xFFFFFF), 0x4E000000 | (os.getpid() & 0xFFFFFF)
    srv = velkora(conf=dict(FT, ft_registry_shm_key=hex(reg_key), ft_base_shm_key=hex(base_key)))
    admin_raw(srv, "POST", "/ft/index/create", '{"name":"docs","size_mb":1}')
    add(srv, "docs", 41, "zebra crossing")
    add(srv, "docs", 42, "zebra stripes")

    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmget.restype = ctypes.c_int
    libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    mapped = {}
    for role, key in (("registry", reg_key), ("base", base_key)):
        shmid = libc.shmget(ctypes.c_int(key - (1 << 32) if key >= 1 << 31 else key), 0, 0)
        assert shmid >= 0, (role, ctypes.get_errno())
        perms, size = _segment_stat(shmid)
        assert int(perms, 8) & 0o777 == 0o600, perms  # owner-only
        assert size == 256 * 1048576
        addr = libc.shmat(shmid, None, 0o10000)  # SHM_RDONLY
        assert addr not in (None, ctypes.c_void_p(-1).value)
        mapped[role] = addr
    assert struct.unpack("<I", ctypes.string_at(mapped["registry"], 4))[0] == 0x4D554C54
    reg, base = mapped["registry"], mapped["base"]

    magic, version, count, _, total, next_offset = struct.unpack("<IIIIQQ", ctypes.string_at(reg, 32))
    assert (version, count, total) == (1, 1, 256 * 1048576)
    entry = ctypes.string_at(reg + 32, 128)
    name = entry[:64].rstrip(b"\0")
    doc_count, term_count, offset, size = struct.unpack_from("<IIQQ", entry, 72)
    assert (name, doc_count, offset, size) == (b"docs", 2, 2592, 1048576)
    assert next_offset == 2592 + 1048576

    region = base + offset
    hdr = ctypes.string_at(region, 744)
    fields = struct.unpack_from("<16I", hdr, 0)
    magic, ver, ndocs, nterms, nposts = fields[:5]
    bucket_count, max_docs, max_terms, max_posts, b_off, d_off, t_off, p_off, pool_off = fields[7:16]
    assert (magic, ver, ndocs, bucket_count, b_off, d_off) == (0x46545358, 0, 2, 4096, 744, 17128)
    pool_used, = struct.unpack_from("<I", hdr, 64)
    assert hdr[72:74] == b"en"

    # Follow "zebra" from its bucket to its postings.
    h = 5381
    for b in b"zebra":
        h = (h * 33 + b) & 0xFFFFFFFF
    t = struct.unpack("<I", ctypes.string_at(region + b_off + 4 * (h % 4096), 4))[0]
    found = None
    while t != 0xFFFFFFFF:
        thash, soff, length, first, dfreq, nxt = struct.unpack("<6I", ctypes.string_at(region + t_off + 24 * t, 24))
        if thash == h and ctypes.string_at(region + pool_off + soff, length) == b"zebra":
            found = (first, dfreq)
            break
        t = nxt
    assert found and found[1] == 2
    ids, p = [], found[0]
    while p != 0xFFFFFFFF:
        doc_id, tf, p = struct.unpack("<3I", ctypes.string_at(region + p_off + 12 * p, 12))
        ids.append(doc_id)
    assert ids == [42, 41]  # newest first
    doc = struct.unpack("<IIIIQq", ctypes.string_at(region + d_off, 32))
    assert doc[0] == 41 and ctypes.string_at(region + pool_off + doc[1], doc[2]) == b"zebra crossing"
    assert doc[3] == 0xFFFFFFFF
    for addr in (reg, base):
        libc.shmdt(ctypes.c_void_p(addr))


def test_startup_messages(velkora, tmp_path):
    srv = velkora(conf=dict(FT, ft_index="main", ft_index_main_size_mb=2))
    out = srv.output()
    lines = ["✓ Multi-Index initialized: 256 MB", "✅ Multi-Index initialized",
             "✓ Full-Text base segment initialized: 256 MB", "Full-Text initialized (256 MB)",
             "📁 Initializing index: main", "✓ Index created: main (offset=2592, size=2 MB)", "   ✅ SHM: 2 MB",
             "🧠 Initializing Logic Engine..."]
    at = [out.find(line) for line in lines]
    assert -1 not in at and at == sorted(at), out


def test_bm25_ranking_per_index(velkora):
    srv = velkora(conf=dict(FT, ft_index="keyed", ft_index_keyed_scoring="bm25"))
    stats = json.loads(admin_raw(srv, "GET", "/ft/stats?index=keyed").partition(b"\r\n\r\n")[2])
    assert stats["scoring"] == "bm25"
    assert admin_raw(srv, "POST", "/ft/index/create", '{"name":"b","size_mb":2,"scoring":"bm25"}') == \
        plain_json('{"status":"ok","index":"b","lang":"en","size_mb":2,"scoring":"bm25"}')
    assert admin_raw(srv, "POST", "/ft/index/create", '{"name":"t","size_mb":2}') == \
        plain_json('{"status":"ok","index":"t","lang":"en","size_mb":2}')
    assert admin_raw(srv, "POST", "/ft/index/create", '{"name":"x","scoring":"okapi"}') == \
        error_answer(400, "Invalid scoring (tfidf or bm25)")
    stats = json.loads(admin_raw(srv, "GET", "/ft/stats?index=t").partition(b"\r\n\r\n")[2])
    assert "scoring" not in stats
    # The same word once in a long and once in a short text: TF-IDF scores both alike (the
    # earlier first), BM25 puts the short text first.
    long_text = "kiwi " + " ".join(f"filler{i}" for i in range(60))
    for index in ("b", "t"):
        add(srv, index, 1, long_text)
        add(srv, index, 2, "kiwi tart")
        for i, word in enumerate(("plum", "pear", "fig", "lime"), 3):
            add(srv, index, i, word)
    _, bm = search(srv, "b", "kiwi")
    _, tf = search(srv, "t", "kiwi")
    assert [r["id"] for r in bm["results"]] == [2, 1] and bm["results"][0]["score"] > bm["results"][1]["score"]
    assert [r["id"] for r in tf["results"]] == [1, 2] and tf["results"][0]["score"] == tf["results"][1]["score"]
