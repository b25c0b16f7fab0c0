"""Document-store writes over real sockets: single-document insert, replace and delete seen at once
by the path, field and search routes; the journal across a SIGKILL; the demo's products.json; the
secondary-index settings."""
import json
import os
import shutil
import signal
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo" / "products.json"


def body_of(answer):
    status, _, body = answer
    assert status == 200, answer
    return json.loads(body)


def doc_write(srv, method, doc=None, query=""):
    body = json.dumps({"collection": "shop", "document": doc}) if doc is not None else b""
    return srv.admin(method, "/json/doc" + query, body=body)


def search(srv, query):
    return body_of(srv.get("/api/v1/search/shop?q=" + query))


def test_single_document_writes_keep_every_route_consistent(velkora):
    docs = [{"id": i, "name": f"item {i}", "tag": "old" if i % 2 else "new", "price": i * 10} for i in range(1, 6)]
    srv = velkora(files={"shop.json": json.dumps(docs)},
                  extra_conf="searchable_index = shop\nsearchable_shop_file = shop.json\n"
                             "json_index_fields = shop price tag\n")
    assert "[JP_INDEX] ✅ index shop.price" in srv.output()
    assert body_of(srv.admin("GET", "/json/index/fields?collection=shop")) == {
        "collection": "shop", "fields": ["price", "tag"]}
    by_price = "&filter=tag=old&sort=price&sort_dir=desc"
    assert [d["id"] for d in search(srv, by_price)["results"]] == [5, 3, 1]  # cached for 60 s

    assert body_of(doc_write(srv, "POST", {"id": 9, "name": "item 9", "tag": "old", "price": 99})) == {
        "status": "ok", "collection": "shop", "id": 9}
    assert body_of(doc_write(srv, "PUT", {"id": 3, "name": "item 3b", "tag": "new", "price": 1})) == {
        "status": "ok", "collection": "shop", "id": 3}
    assert body_of(srv.admin("DELETE", "/json/doc?collection=shop&id=5")) == {
        "status": "ok", "collection": "shop", "id": 5, "removed": 1}
    # The cached answer from before the writes is not answered after them.
    answer = srv.get("/api/v1/search/shop?q=" + by_price)
    assert answer[1]["x-cache"] == "MISS"
    assert [d["id"] for d in json.loads(answer[2])["results"]] == [9, 1]
    assert body_of(srv.get("/api/v1/path/shop/3")) == {"id": 3, "name": "item 3b", "tag": "new", "price": 1}
    assert srv.get("/api/v1/path/shop/5")[0] == 404
    assert body_of(srv.get("/api/v1/path/shop?key=name&value=item%209"))["id"] == 9
    assert srv.get("/api/v1/path/shop?key=name&value=item%203")[0] == 404  # the replaced text
    assert body_of(srv.admin("GET", "/json/stats?collection=shop"))["doc_count"] == 5
    for method, doc, query, code, text in [
            ("POST", {"id": 9}, "", 409, "Document exists"),
            ("PUT", {"id": 77}, "", 404, "Document not found"),
            ("POST", {"name": "x"}, "", 400, "Missing id"),
            ("POST", [1], "", 400, "Document must be a JSON object"),
            ("DELETE", None, "?collection=shop&id=5", 404, "Document not found"),
            ("DELETE", None, "?collection=none&id=1", 404, "Collection not found"),
            ("DELETE", None, "?collection=shop&id=x", 400, "Bad id"),
            ("DELETE", None, "?collection=shop", 400, "Missing collection or id")]:
        status, _, body = doc_write(srv, method, doc, query)
        assert (status, body) == (code, text.encode() + b"\n"), (method, doc, query)
    assert srv.admin("POST", "/json/index/fields", body=b'{"collection":"shop"}')[0] == 400


def test_journal_keeps_every_acknowledged_write_across_sigkill(velkora, tmp_path):
    conf = {"json_persist": 1, "json_shm_key": 0x4B000000 + (os.getpid() & 0xFFFF)}
    srv = velkora(conf=conf)
    (tmp_path / "more.jsonl").write_text("".join(json.dumps({"id": i, "v": i}) + "\n" for i in range(100, 150)))
    assert srv.admin("POST", "/json/index", body=json.dumps({"collection": "shop", "file": str(tmp_path / "more.jsonl")}))[0] == 200
    for i in range(1, 41):
        assert doc_write(srv, "POST", {"id": i, "v": i})[0] == 200
    for i in range(1, 41, 4):
        assert doc_write(srv, "PUT", {"id": i, "v": -i})[0] == 200
    for i in range(2, 41, 5):
        assert srv.admin("DELETE", f"/json/doc?collection=shop&id={i}")[0] == 200
    expect = {i: {"id": i, "v": i} for i in list(range(1, 41)) + list(range(100, 150))}
    for i in range(1, 41, 4):
        expect[i] = {"id": i, "v": -i}
    for i in range(2, 41, 5):
        del expect[i]
    os.killpg(srv.proc.pid, signal.SIGKILL)
    srv.proc.wait()
    # A write cut by the crash (a torn record) is dropped at the next start; nothing before it is.
    with open(tmp_path / "persist" / "docstore.journal", "ab") as f:
        f.write(b"\x30\x00\x00\x00\x01\x02")
    again = velkora(conf=conf)
    assert "records replayed" in again.output()
    assert body_of(again.admin("GET", "/json/stats?collection=shop"))["doc_count"] == len(expect)
    for i in range(1, 150):
        status, _, body = again.get(f"/api/v1/path/shop/{i}")
        assert (status, json.loads(body) if status == 200 else None) == (
            (200, expect[i]) if i in expect else (404, None)), i
    assert doc_write(again, "POST", {"id": 500, "v": 1})[0] == 200
    again.stop()
    third = velkora(conf=conf)
    assert body_of(third.get("/api/v1/path/shop/500")) == {"id": 500, "v": 1}


def test_loads_accept_common_roots_and_say_why_they_fail(velkora, tmp_path):
    srv = velkora()
    shutil.copy(DEMO, tmp_path / "products.json")
    want = len(json.loads(DEMO.read_text())["products"])
    load = lambda coll, name: srv.admin("POST", "/json/index",
                                        body=json.dumps({"collection": coll, "file": str(tmp_path / name)}))
    assert body_of(load("products", "products.json")) == {"status": "ok", "collection": "products"}
    assert body_of(srv.admin("GET", "/json/stats?collection=products"))["doc_count"] == want
    for root in ["data", "items", "documents", "orders"]:
        (tmp_path / f"{root}.json").write_text(json.dumps({"meta": {}, root: [{"id": 1}, {"id": 2}]}))
        assert load("orders", f"{root}.json")[0] == 200, root
    (tmp_path / "broken.json").write_text('[\n  {"id": 1},\n  {"id": 2,, "x": 1}\n]\n')
    (tmp_path / "mixed.jsonl").write_text('{"id": 1}\n{"id": 2\n{"id": 3}\n')
    (tmp_path / "wrong.json").write_text('{"rows": [{"id": 1}]}')
    for name, code, reason, counts in [
            ("broken.json", 500, "line 3, column 12: quoted object property name expected", (0, 0, 0)),
            ("mixed.jsonl", 422, "line 2, column 9: the text ends inside a value", (2, 1, 0)),
            ("wrong.json", 500, 'one JSON object without an array member "data", "items", "documents", '
                                '"products" or "other" (members: rows)', (0, 0, 0))]:
        status, _, body = load("other", name)
        got = json.loads(body)
        assert (status, got["reason"], (got["loaded"], got["skipped"], got["failed"])) == (code, reason, counts), name
