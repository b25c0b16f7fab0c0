"""Freshness from the backend's own words, through the real binary and the real backend: how long
an answer is kept (Cache-Control directives, Expires, Age), what a hit says about its age, and
revalidation of a hit with If-None-Match."""
import email.utils
import json
import re
import time
import urllib.parse

import pytest


def q(*hdrs, **params):
    return urllib.parse.urlencode([("hdr", h) for h in hdrs] + list(params.items()))


def http_date(offset):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


@pytest.fixture
def cached(velkora, backend):
    """cache_mode all: every GET may be kept for 3600 s unless the backend says otherwise."""
    return velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all"})


def lifetime(srv):
    """Seconds the one entry of the cache has left, or None when nothing was stored."""
    entries = json.loads(srv.admin("GET", "/cache/report")[2])["entries"]
    assert len(entries) <= 1
    return entries[0]["expires"] - time.time() if entries else None


# (header lines of the answer, expected lifetime in seconds or None for "not stored"); "@N" stands for
# the HTTP date N seconds from when the test runs.
CASES = [
    # A quoted value is one value: the max-age inside it is no directive.
    (['Cache-Control: foo="max-age=3600", max-age=60'], 60),
    (['Cache-Control: foo="a, max-age=3600"', "Cache-Control: max-age=90"], 90),
    (["cache-control: MAX-AGE=120"], 120),
    (['Cache-Control: max-age="150"'], 150),
    (["Cache-Control: s-maxage=200, max-age=5000"], 200),
    (["Cache-Control: max-age=5000, s-maxage=0"], None),
    (["Cache-Control: max-age=0"], None),
    (["Cache-Control: max-age=-5"], None),
    (["Cache-Control: max-age=ten"], None),
    (["Cache-Control: max-age"], None),
    (["Cache-Control: public, no-cache"], None),
    (['Cache-Control: no-store="x", max-age=60'], None),
    (["Cache-Control: PRIVATE"], None),
    (["Cache-Control: community=private, max-age=70"], 70),  # "private" only as another's value
    (["Expires: @300"], 300),
    (["Expires: @-60"], None),
    (["Expires: 0"], None),  # an unreadable date means already expired
    (["Cache-Control: max-age=400", "Expires: @-60"], 400),  # max-age wins
    (["Cache-Control: max-age=500", "Age: 100"], 400),
    (["Cache-Control: max-age=50", "Age: 80"], None),  # already stale on arrival
    (["X-Cache-TTL: 30"], 30),
    (["X-Cache-TTL: 30", "Cache-Control: max-age=600"], 600),
    ([], 3600),  # the rule's lifetime when the backend says nothing
]


@pytest.mark.parametrize("hdrs,want", CASES, ids=[" | ".join(c[0]) or "silent" for c in CASES])
def test_lifetime_follows_the_backend(cached, backend, hdrs, want):
    path = "/f?" + q(*(re.sub(r"@(-?\d+)", lambda m: http_date(int(m.group(1))), h) for h in hdrs))
    s1, _, b1 = cached.get(path)
    s2, h2, b2 = cached.get(path)
    assert s1 == s2 == 200
    got = lifetime(cached)
    if want is None:
        assert got is None and backend.hits() == 2
    else:
        assert got is not None and want - 3 <= got <= want + 1, got
        assert backend.hits() == 1 and h2["x-powered-by"] == "Velkora" and b1 == b2


def test_hits_carry_date_and_age(cached, backend):
    path = "/aged?" + q("Cache-Control: max-age=600", "Age: 20")
    _, h1, _ = cached.get(path)
    assert "age" in h1 and h1["age"] == "20"  # the miss relays the backend's own Age
    time.sleep(1.2)
    s, h, _ = cached.get(path)
    assert s == 200 and h["x-powered-by"] == "Velkora"
    assert 21 <= int(h["age"]) <= 23
    date = email.utils.parsedate_to_datetime(h["date"]).timestamp()
    assert abs(date - time.time()) < 3
    assert list(k for k in h if k == "date") == ["date"]
    assert backend.hits() == 1


def test_if_none_match_on_a_hit_gets_304_without_a_body(cached, backend):
    path = "/etag?" + q('ETag: "rev-7"', "Cache-Control: max-age=600", "Last-Modified: " + http_date(-3600),
                       body="the full page")
    cached.get(path)
    for inm in ['"rev-7"', 'W/"rev-7"', '"old", "rev-7"', "*"]:
        raw = cached.raw(f"GET {path} HTTP/1.1\r\nHost: a\r\nIf-None-Match: {inm}\r\n\r\n".encode())
        head, _, body = raw.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 304 "), inm
        assert body == b"" and b"Content-Length" not in head, inm
        assert b'ETag: "rev-7"' in head and b"Cache-Control: max-age=600" in head, inm
    s, h, b = cached.get(path, headers={"If-None-Match": '"rev-6"'})
    assert (s, b) == (200, b"the full page") and h["etag"] == '"rev-7"'
    assert backend.hits() == 1
