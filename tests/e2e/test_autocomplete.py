"""Auto-complete through the real binary: the trie loaded at start-up from JSON files, the public
/api/ac route and the admin routes, with exact answers."""
import json

from helpers import error_answer, parse_response, raw_request

ADMIN = "/__cv_admin__"


def ac_server(velkora, indexes=(), files=None, size_mb=1, **conf):
    """A server with auto-complete on; `indexes` are (name, {sub: value}) pairs in declaration order."""
    extra = ""
    for name, subs in indexes:
        extra += f"ac_index = {name}\n" + "".join(f"ac_index_{name}_{k} = {v}\n" for k, v in subs.items())
    base = {"ac_enabled": 1, "ac_size_mb": size_mb}
    base.update(conf)
    return velkora(conf=base, files=files, extra_conf=extra)


def main_raw(srv, target):
    return raw_request(srv.port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n\r\n".encode("latin-1"))


def admin_raw(srv, method, route, body=None):
    data = f"{method} {ADMIN}{route} HTTP/1.1\r\nHost: 127.0.0.1:{srv.admin_port}\r\n"
    if body is not None:
        data += f"Content-Length: {len(body)}\r\n"
    data = data.encode("latin-1") + b"\r\n" + (body or b"")
    srv.admin("GET", "/stats")  # waits for the admin listener
    return raw_request(srv.admin_port, data)


def suggest(srv, target):
    """Words of a public /api/ac answer, after checking its exact framing."""
    raw = main_raw(srv, target)
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d" % len(body), raw[:200]
    doc = json.loads(body.decode("utf-8"))  # strict: the body is valid UTF-8 JSON
    assert body.endswith(b"}\n") and doc["total"] == len(doc["suggestions"])
    return doc["suggestions"]


def add(srv, word, frequency=None):
    doc = {"word": word} if frequency is None else {"word": word, "frequency": frequency}
    return parse_response(admin_raw(srv, "POST", "/ac/add", json.dumps(doc).encode()))


def stats(srv):
    raw = admin_raw(srv, "GET", "/ac/stats")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d" % len(body), raw
    return json.loads(body)


def test_startup_loads_each_index_and_reports_every_step(velkora):
    files = {
        "arr.json": json.dumps([{"name": "Acme Pro Laptop", "brand": "Acme"}, {"name": "a  b Lamp"},
                                {"name": "", "brand": "Zeta"}, {"name": 5}]),
        "data.json": json.dumps({"data": [{"name": "Desk"}], "items": [{"name": "Ignored"}]}),
        "items.json": json.dumps({"items": [{"brand": "Ikea"}]}),
        "products.json": json.dumps({"products": [{"name": "Pencil"}]}),
        "broken.json": "[{\"name\": ",
        "object.json": json.dumps({"rows": []}),
    }
    indexes = [("arr", {"file": "arr.json"}), ("data", {"file": "data.json"}), ("items", {"file": "items.json"}),
               ("prod", {"file": "products.json"}), ("missing", {"file": "missing.json"}),
               ("broken", {"file": "broken.json"}), ("object", {"file": "object.json"}),
               ("remote", {"url": "http://127.0.0.1:9/x.json"}), ("bare", {}),
               ("off", {"file": "products.json", "enabled": 0})]
    srv = ac_server(velkora, indexes, files)
    out = srv.output()
    expected = """DEBUG: Auto-Complete section START
🚀 Initializing Auto-Complete...
✅ Auto-Complete initialized: 1 MB (separate SHM)
✅ Auto-Complete initialized (1 MB)
📁 Loading AC index: arr
   File: arr.json
📁 Adding 4 documents to Auto-complete...
✅ Added 6 words to Auto-complete
📁 Loading AC index: data
   File: data.json
📁 Adding 1 documents to Auto-complete...
✅ Added 1 words to Auto-complete
📁 Loading AC index: items
   File: items.json
📁 Adding 1 documents to Auto-complete...
✅ Added 1 words to Auto-complete
📁 Loading AC index: prod
   File: products.json
📁 Adding 1 documents to Auto-complete...
✅ Added 1 words to Auto-complete
📁 Loading AC index: missing
   File: missing.json
❌ Failed to open JSON file: missing.json
📁 Loading AC index: broken
   File: broken.json
❌ Failed to parse JSON
📁 Loading AC index: object
   File: object.json
❌ JSON root is not an array or object with data field
📁 Loading AC index: remote
   URL: http://127.0.0.1:9/x.json
⚠️ shm_ac_batch_add_url: Not implemented yet
📁 Loading AC index: bare
   ⚠️ No file or URL configured for bare, nothing loaded
"""
    assert expected in out, out[out.find("DEBUG: Auto"):][:2000]
    # The server runs on with what loaded.
    # Depth first, branches in creation order: "pencil" sits under the "p" that "pro" made.
    assert suggest(srv, "/api/ac?q=") == ["acme", "pro", "pencil", "laptop", "lamp", "zeta", "desk", "ikea"]
    s = stats(srv)
    assert s["max_nodes"] == 11909 and s["hits"] == 1 and s["misses"] == 0 and s["language"] == "en"
    assert s["node_count"] == 1 + 4 + 3 + 5 + 6 + 2 + 4 + 4 + 4


def test_public_route_limits_prefixes_and_framing(velkora):
    words = [{"name": f"w{i:03d}"} for i in range(150)]
    srv = ac_server(velkora, [("w", {"file": "w.json"})], {"w.json": json.dumps(words)})
    cases = [("", 20), ("&limit=0", 20), ("&limit=-5", 20), ("&limit=5", 5), ("&limit=20", 20), ("&limit=21", 21),
             ("&limit=500", 100), ("&limit=abc", 20), ("&limit=", 20), ("&x=1&limit=7", 7),
             ("&xlimit=7", 20), ("&limit=99999999999999999999", 100)]
    for tail, n in cases:
        got = suggest(srv, "/api/ac?q=w" + tail)
        assert got == [f"w{i:03d}" for i in range(n)], tail
    # The prefix is percent-decoded and lower-cased; a "+" is a blank.
    assert suggest(srv, "/api/ac?q=W%31%34") == [f"w14{i}" for i in range(10)]
    assert suggest(srv, "/api/ac?q=w14+") == []
    assert suggest(srv, "/api/acme?q=w149") == ["w149"]  # the raw target only has to begin with /api/ac
    # Bytes of any kind answer valid JSON.
    for q in ["%ff%fe", "%22%5c", "x" * 300, "%c3", "%e2%82"]:
        assert suggest(srv, "/api/ac?q=" + q) == [], q

    raw = main_raw(srv, "/api/ac?x=1")
    assert raw == error_answer(400, "Missing q parameter")
    assert main_raw(srv, "/api/ac")[:40].startswith(b"HTTP/1.1 400 Missing q parameter\r\n")
    # Decided by the raw target: "/api%2Fac?" is the built-in /api/ answer, not auto-complete.
    status, headers, body = parse_response(main_raw(srv, "/api%2Fac?q=w"))
    assert status == 200 and headers.get("x-cache") == "SEARCH"
    assert body == b'{"data":[],"total":0,"page":1,"per_page":20}'
    assert stats(srv)["hits"] > 0


def test_edge_cases_of_the_trie(velkora):
    srv = ac_server(velkora)
    assert add(srv, "Laptop") == (200, {"content-type": "application/json"}, b'{"status":"ok","word":"Laptop"}\n')
    assert add(srv, "laptop")[0] == 200
    assert suggest(srv, "/api/ac?q=LAP") == ["laptop"]
    for w in ["lap", "lamp"]:
        assert add(srv, w)[0] == 200
    # The word equal to a node comes before the words below it, whatever the insertion order.
    assert suggest(srv, "/api/ac?q=la") == ["lap", "laptop", "lamp"]
    assert suggest(srv, "/api/ac?q=lap") == ["lap", "laptop"]
    assert suggest(srv, "/api/ac?q=lapx") == []
    nodes = stats(srv)["node_count"]
    assert nodes == 1 + 6 + 2  # l-a-p-t-o-p, then m-p under "la"

    # UTF-8 near the 63-byte cut: the character that would be split is dropped whole.
    word = "x" * 62 + "é"
    assert add(srv, word)[0] == 200
    assert suggest(srv, "/api/ac?q=xxx") == ["x" * 62]
    long_word = "y" * 1000
    status, _, body = add(srv, long_word)
    assert status == 200 and json.loads(body)["word"] == long_word
    assert suggest(srv, "/api/ac?q=yy") == ["y" * 63]


def test_big_answers_are_sent_whole(velkora):
    # 100 words of 63 bytes made of control characters: about 38 000 bytes escaped.
    srv = ac_server(velkora)
    for i in range(100):
        w = "\x01" * 61 + chr(0x30 + i // 10) + chr(0x30 + i % 10)
        assert add(srv, w)[0] == 200, i
    got = suggest(srv, "/api/ac?q=%01&limit=100")
    assert len(got) == 100 and got[0] == "\x01" * 61 + "00" and got[99] == "\x01" * 61 + "99"
    raw = main_raw(srv, "/api/ac?q=%01&limit=100")
    assert len(raw) > 37000


def test_admin_routes_answer_forms_and_bad_input(velkora):
    srv = ac_server(velkora)
    assert add(srv, 'say "hi"\\\x01', 3) == (200, {"content-type": "application/json"},
                                           b'{"status":"ok","word":"say \\"hi\\"\\\\\\u0001"}\n')
    assert add(srv, "lamp", 0)[0] == 200
    raw = admin_raw(srv, "GET", "/ac/suggest?prefix=SAY%20")
    assert raw == (b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n'
                   b'{"suggestions":["say \\"hi\\"\\\\\\u0001"],"total":1}\n')
    assert admin_raw(srv, "GET", "/ac/suggest?prefix=zz") == (
        b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"suggestions":[],"total":0}\n')
    assert admin_raw(srv, "GET", "/ac/suggest") == (
        error_answer(400, "Missing prefix parameter"))
    for prefix in ("sa%", "sa%2", "%zz", "s%00a", "%G1"):
        assert admin_raw(srv, "GET", "/ac/suggest?prefix=" + prefix) == error_answer(400, "Invalid prefix"), prefix

    error = error_answer

    bad = [(None, error(400, b"No body")), (b"", error(400, b"No body")), (b"not json", error(400, b"Invalid JSON")),
           (b"[1]", error(400, b"Invalid JSON")), (b'{"w":"x"}', error(400, b"Missing word")),
           (b'{"word":7}', error(400, b"Missing word")), (b'{"word":"x"}', error(400, b"Invalid word")),
           (b'{"word":""}', error(400, b"Invalid word")),
           (b'{"word":"ok","frequency":-1}', error(400, b"Invalid frequency")),
           (b'{"word":"ok","frequency":1.5}', error(400, b"Invalid frequency")),
           (b'{"word":"ok","frequency":"2"}', error(400, b"Invalid frequency"))]
    for body, want in bad:
        assert admin_raw(srv, "POST", "/ac/add", body) == want, body
    raw = admin_raw(srv, "GET", "/ac/stats")
    body = b'{"node_count":%d,"max_nodes":11909,"hits":1,"misses":0,"language":"en"}' % (1 + 10 + 4)
    assert raw == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


def test_small_trie_fills_up_and_keeps_serving(velkora):
    products = [{"name": f"item{i:05d}x{i * 7919 % 100000:05d}"} for i in range(2000)]
    srv = ac_server(velkora, [("p", {"file": "p.json"})], {"p.json": json.dumps(products)})
    s = stats(srv)
    assert s["node_count"] == s["max_nodes"] == 11909
    assert add(srv, "newword")[:3:2] == (500, b"Failed to add word\n")
    assert suggest(srv, "/api/ac?q=item00000") == ["item00000x00000"]
    assert len(suggest(srv, "/api/ac?q=item&limit=100")) == 100


def test_without_the_trie(velkora):
    srv = velkora(conf={"ac_enabled": 0})
    assert suggest(srv, "/api/ac?q=a") == []
    raw = admin_raw(srv, "GET", "/ac/stats")
    body = b'{"node_count":0,"max_nodes":0,"hits":0,"misses":0}'
    assert raw == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)
    assert add(srv, "word")[0] == 500
    assert "Initializing Auto-Complete" not in srv.output()


def test_failed_init_is_reported_and_the_server_runs_on(velkora):
    srv = ac_server(velkora, size_mb=0)
    out = srv.output()
    assert "🚀 Initializing Auto-Complete...\n❌ Failed to initialize Auto-Complete\n" in out
    assert suggest(srv, "/api/ac?q=a") == []
