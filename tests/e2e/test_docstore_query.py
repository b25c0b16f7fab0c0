"""The document search route against the real binary: collections loaded from real files at
start-up, queries over HTTP, the 60-second answer cache and its purge, and hostile query texts."""
import json
import urllib.parse

import pytest

from helpers import error_answer

BOOKS = [
    {"id": 1, "title": "The Hobbit", "author": {"name": "Tolkien"}, "year": 1937, "price": 10, "genre": "fantasy"},
    {"id": 2, "title": "Dune", "author": {"name": "Herbert"}, "year": 1965, "price": 9, "genre": "scifi"},
    {"id": 3, "title": "Silmarillion", "author": {"name": "Tolkien"}, "year": 1977, "price": 25, "genre": "fantasy"},
    {"id": 4, "title": "Say \"hi\" & C++", "year": 2001, "price": 5, "genre": "tech"},
    {"id": 5, "title": "100% pure", "year": 1990, "price": 7, "genre": "tech"},
]
MORE = [{"id": 6, "title": "Unfinished Tales", "author": {"name": "Tolkien"}, "year": 1980, "price": 12,
         "genre": "fantasy"}]


@pytest.fixture
def srv(velkora):
    files = {
        "books.jsonl": "\n".join(json.dumps(b) for b in BOOKS) + "\n",
        "more.json": json.dumps(MORE),
        "authors.json": json.dumps([{"id": 1, "name": "Tolkien"}, {"id": 2, "name": "Herbert"}]),
    }
    conf = {
        "searchable_index": "books",
        "searchable_books_file": "books.jsonl",
        "searchable_books_type": "jsonl",
    }
    return velkora(conf=conf, files=files)


def raw_get(srv, target):
    return srv.raw(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode("latin-1"))


def search(srv, target):
    """(head text, parsed body) of a search answer, checking its framing."""
    raw = raw_get(srv, target)
    head, _, body = raw.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    assert head.startswith("HTTP/1.1 200 OK\r\n"), raw[:300]
    assert "Content-Length: %d" % len(body) in head, head
    return head, json.loads(body)


def ids(answer):
    return [r["id"] for r in answer["results"]]


def test_queries_over_a_loaded_collection(srv):
    head, a = search(srv, "/api/v1/search/books?q=tolkien")
    assert "X-Cache: MISS" in head and "Access-Control-Allow-Origin: *" in head
    assert ids(a) == [1, 3] and a["total"] == 2 and a["total_pages"] == 1
    _, a = search(srv, "/api/v1/search/books?q=&sort=year&sort_dir=desc&limit=2&page=2")
    assert ids(a) == [3, 2] and a["total"] == 5 and a["total_pages"] == 3
    _, a = search(srv, "/api/v1/search/books?q=&filter=price>=9&fields=title,author/name&limit=5")
    assert a["results"] == [{"title": "The Hobbit", "author/name": "Tolkien"}, {"title": "Dune", "author/name": "Herbert"},
                            {"title": "Silmarillion", "author/name": "Tolkien"}]
    _, a = search(srv, "/api/v1/search/books?q=&agg=count,sum:price&group_by=genre&agg_sort=sum_desc")
    assert a["groups"][0] == {"key": "fantasy", "count": 2, "sum_price": 35} and a["total_groups"] == 3
    _, a = search(srv, "/api/v1/search/books?q=&cursor=3&limit=1")
    assert ids(a) == [4] and a["has_more"] is True and a["next_cursor"] == "4"
    _, a = search(srv, "/api/v1/search/books?q=&count_only=1&filter=genre=tech")
    assert a == {"total": 2}
    _, a = search(srv, "/api/v1/search/nope?q=x")
    assert a["results"] == [] and a["total"] == 0


def test_escapes_decode_once_into_their_value(srv):
    q = urllib.parse.quote
    # An escaped "&" stays in the term, "%25" is a percent sign, "%2B" a plus.
    _, a = search(srv, "/api/v1/search/books?q=" + q('\\"hi\\" & C++', safe=""))
    assert ids(a) == [4]
    _, a = search(srv, "/api/v1/search/books?q=100%25%20pure")
    assert ids(a) == [5]
    _, a = search(srv, "/api/v1/search/books?q=&filter=title=" + q('Say \\"hi\\" & C++', safe=""))
    assert ids(a) == [4]
    # The pipeline refuses a target that decodes to a NUL before any route sees it; quotes and a
    # backslash in a projected name stay valid JSON.
    assert raw_get(srv, "/api/v1/search/books?q=a%00b") == error_answer(400, "Bad Request")
    _, a = search(srv, "/api/v1/search/books?q=dune&fields=title,%22x%5C")
    assert a["results"] == [{"title": "Dune"}]
    # A 5000-byte query text is refused by the pipeline's target limit; one near that limit is
    # answered, cached (under the digest form of its key) and found again.
    assert raw_get(srv, "/api/v1/search/books?q=" + "x" * 5000) == error_answer(414, "URI Too Long")
    target = "/api/v1/search/books?q=" + "y" * 440 + "&limit=3"
    head, a = search(srv, target)
    assert "X-Cache: MISS" in head and a["total"] == 0
    head, _ = search(srv, target)
    assert "X-Cache: HIT" in head
    # Two long queries that differ only at their end do not share an answer.
    base = "/api/v1/search/books?q=&limit=1" + "&x=" + "z" * 300
    _, a1 = search(srv, base + "&sort=year")
    _, a2 = search(srv, base + "&sort=price")
    assert ids(a1) == [1] and ids(a2) == [4]
    assert srv.proc.poll() is None


def test_cache_hit_then_purge_gives_the_new_answer(srv):
    target = "/api/v1/search/books?q=tolkien"
    head, first = search(srv, target)
    assert "X-Cache: MISS" in head
    head, again = search(srv, target)
    assert "X-Cache: HIT" in head and again == first
    status, _, body = srv.admin("POST", "/json/index",
                                body=json.dumps({"collection": "books", "file": str(srv.workdir / "more.json")}))
    assert status == 200, body
    head, cached = search(srv, target)  # answers stay for their 60 seconds
    assert "X-Cache: HIT" in head and cached == first
    status, _, _ = srv.admin("DELETE", "/cache/all")
    assert status == 200
    head, fresh = search(srv, target)
    assert "X-Cache: MISS" in head and ids(fresh) == [1, 3, 6] and fresh["total"] == 3


def test_error_answers(srv):
    cases = [
        ("/api/v1/search/?q=x", 400, "Invalid collection name"),
        ("/api/v1/search/books", 400, "Missing q parameter"),
        ("/api/v1/search/books?limit=1&q=x", 400, "Missing q parameter"),
        ("/api/v1/search/books?q=a%2", 400, "Invalid query"),
        ("/api/v1/search/" + "c" * 64 + "?q=x", 400, "Invalid collection name"),
    ]
    for target, code, text in cases:
        assert raw_get(srv, target) == error_answer(code, text), target
    raw = raw_get(srv, "/api/v1/search/books?q=")
    assert raw == (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n"
                   b'{"results":[],"total":0,"page":1,"limit":20,"total_pages":0}')
    for text in ["&agg=median:price", "&agg=", "&cursor=1&sort=year"]:
        _, a = search(srv, "/api/v1/search/books?q=" + text)
        assert "error" in a, text
    assert srv.proc.poll() is None
