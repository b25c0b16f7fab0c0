"""The rules file driving the real server: every action, first-match order, host rules, the
routes that bypass actions, the hot reload (and the per-thread match cache after it), and the
listing on the admin API."""
import json
import os
import time

import pytest


def rule(pattern, action, **fields):
    text = f"RULE: {pattern}\n  PATTERN: {pattern}\n  ACTION: {action}\n"
    for k, v in fields.items():
        text += f"  {k.upper()}: {v}\n"
    return text


def with_backend(backend, **extra):
    conf = {"backend": f"127.0.0.1:{backend.port}"}
    conf.update(extra)
    return conf


def test_answering_actions(velkora, backend):
    rules = (
        rule("/deny", "deny", status=403, message="Blocked here")
        + rule("/deny200", "deny", message="no status")
        + rule("/allow", "allow", response_body='{"ok": true}')
        + rule("/go", "redirect", target="https://example.com/next", status=301)
        + rule("/exec3", "exec", command="echo hello; exit 3")
        + rule("/exec-empty", "exec")
        + rule("/q", "query", db="main", query="SELECT 1")
        + "RULE: mq\n  PATTERN: /mq\n  ACTION: multi_query\n  DB: main\n"
        "  QUERY: users | SELECT * FROM users\n  QUERY: orders | SELECT * FROM orders\n"
    )
    srv = velkora(conf=with_backend(backend), rules=rules)

    status, headers, body = srv.get("/deny")
    assert (status, body) == (403, b"Blocked here\n")
    assert headers["content-type"] == "text/plain"
    assert srv.get("/deny200")[0] == 200  # a deny without STATUS: answers 200

    status, headers, body = srv.get("/allow")
    assert status == 200 and body == b'{"ok": true}'
    assert headers["content-type"] == "application/json"
    assert headers["content-length"] == str(len(body))

    status, headers, body = srv.get("/go")
    assert status == 302  # STATUS: is not used by redirects
    assert headers["location"] == "https://example.com/next"
    assert headers["content-length"] == "0" and body == b""

    status, _, body = srv.get("/exec3")
    assert status == 200
    assert json.loads(body) == {"status": "executed", "command": "echo hello; exit 3", "exit_code": 3}
    assert srv.get("/exec-empty")[:3:2] == (500, b"Command execution failed\n")

    # No database manager in this build: a query fails like an unconfigured database.
    assert srv.get("/q")[:3:2] == (500, b"Query execution failed\n")
    status, _, body = srv.get("/mq")
    assert status == 200
    assert json.loads(body) == {"status": "success", "results": {"users": "error", "orders": "error"}, "count": 2}
    assert backend.hits() == 0


def test_generated_answers_are_cached_with_a_ttl(velkora, backend, tmp_path):
    rules = (
        rule("/counted", "exec", command="echo run >> runs.txt", ttl=30)
        + rule("/uncounted", "exec", command="echo run >> runs2.txt")
        + rule("/allow", "allow", response_body='{"value": 1}', ttl=30)
        + rule("/short", "allow", response_body='{"v": 1}', ttl=30)
    )
    srv = velkora(conf=with_backend(backend), rules=rules)
    first = srv.get("/counted")
    second = srv.get("/counted")
    assert first[0] == second[0] == 200
    assert json.loads(second[2])["status"] == "executed"
    assert (tmp_path / "runs.txt").read_text().count("run") == 1  # the second came from the cache
    srv.get("/uncounted")
    srv.get("/uncounted")
    assert (tmp_path / "runs2.txt").read_text().count("run") == 2  # no ttl: runs every time

    # A cached allow answer comes back whole; a body too short to be cached is answered by the rule
    # every time (never handed to the backend).
    for path, want in [("/allow", b'{"value": 1}'), ("/short", b'{"v": 1}')]:
        for _ in range(3):
            status, headers, body = srv.get(path)
            assert (status, body) == (200, want)
            assert headers["content-type"] == "application/json"
    assert backend.hits() == 0
    # Stored with its real type ("json" is the marker of pushed documents).
    entries = json.loads(srv.admin("GET", "/cache/report")[2])["entries"]
    assert {e["content_type"] for e in entries} == {"application/json"}, entries


def test_first_match_host_rules_and_default(velkora, backend):
    rules = (
        rule("/same", "deny", status=403, message="first")
        + rule("/same", "deny", status=404, message="second")
        + rule("/h", "deny", status=451, message="for this host", host="127.0.0.1")
        + rule("/h", "deny", status=403, message="for the rest")
        + rule("/wild/*", "deny", status=410, message="wild")
        + rule("/exact", "deny", status=409, message="exact")
    )
    srv = velkora(conf=with_backend(backend), rules=rules)
    assert srv.get("/same")[:3:2] == (403, b"first\n")
    # The fixture's Host header is 127.0.0.1:<port>; the port is removed before comparing.
    assert srv.get("/h")[0] == 451
    assert srv.get("/h", headers={"Host": "other.example"})[0] == 403
    assert srv.raw(b"GET /h HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 403 for the rest")  # no Host header
    # A "Host:" line in the body is not a header: it must not pick the host rule.
    smuggled = b"GET /h HTTP/1.1\r\nContent-Length: 18\r\n\r\nHost: 127.0.0.1\r\n\r\n"
    assert srv.raw(smuggled).startswith(b"HTTP/1.1 403 for the rest")
    assert srv.get("/wild/a/b?c=1")[0] == 410  # "*" crosses "/" and "?"
    assert srv.get("/exact")[0] == 409
    assert srv.get("/exact?x=1")[0] == 409  # patterns see the path without its query
    status, _, body = srv.get("/exactly")  # an exact pattern needs the identical path
    assert status == 200 and body.startswith(b"backend /exactly")


def test_routes_that_bypass_the_action(velkora, backend):
    rules = rule("*", "redirect", target="/moved")
    srv = velkora(conf=with_backend(backend), rules=rules)
    for path in ["/app.js", "/img/LOGO.PNG", "/", "/page.html", "/x.htm/y", "/font.woff2", "/style.css?v=2"]:
        status, _, body = srv.get(path)
        assert status == 200 and body.startswith(b"backend " + path.encode()), path
    # The static test reads the path only: a query ending in an extension does not count.
    assert srv.get("/page?f=a.css")[0] == 302
    assert srv.get("/api/thing")[0] == 302
    # POST only honours "lua" and "deny": everything else is proxied.
    status, _, body = srv.request("POST", "/anything", body=b"x=1")
    assert status == 200 and body.startswith(b"backend /anything")
    # "deny" is never bypassed, neither by a static-looking path nor by a POST.
    srv = velkora(conf=with_backend(backend), rules=rule("*", "deny", status=403, message="denied"))
    for method, path in [("GET", "/app.js"), ("GET", "/"), ("POST", "/anything")]:
        assert srv.request(method, path, body=b"x=1" if method == "POST" else b"")[0] == 403, path


def test_allow_without_body_and_unknown_actions_proxy(velkora, backend):
    rules = (
        rule("/a", "allow")
        + rule("/b", "mysql_direct", direct_db="db", table="t")
        + rule("/c", "something-else")
    )
    srv = velkora(conf=with_backend(backend), rules=rules)
    for path in ["/a", "/b", "/c"]:
        status, _, body = srv.get(path)
        assert status == 200 and body.startswith(b"backend " + path.encode()), path


def test_crlf_rules_file_values_keep_their_carriage_return(velkora, backend):
    rules = "RULE: r\r\n  PATTERN: /crlf\r\n  ACTION: deny\r\n  STATUS: 403\r\n"
    srv = velkora(conf=with_backend(backend), rules=rules)
    # The pattern is "/crlf\r" and the action "deny\r": neither applies to /crlf.
    status, _, body = srv.get("/crlf")
    assert status == 200 and body.startswith(b"backend /crlf")
    _, _, listing = srv.admin("GET", "/rules")
    assert json.loads(listing)["rules"][0]["action"] == "deny\r"


def test_rules_listing_limits_and_early_fields(velkora):
    rules = "  PATTERN: /early\n  ACTION: deny\n"  # before the first RULE: line: dropped
    for i in range(65):
        rules += rule(f"/p{i:02d}/" + "x" * 150, "deny", message=f"m{i}")
    srv = velkora(rules=rules)
    status, headers, body = srv.admin("GET", "/rules")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert len(body) > 4096  # sized to the document, not cut
    doc = json.loads(body)
    assert doc["status"] == "success" and doc["total"] == 64
    patterns = [r["pattern"] for r in doc["rules"]]
    assert patterns[0].startswith("/p00/") and patterns[-1].startswith("/p63/")
    assert doc["rules"][0] == {"pattern": patterns[0], "action": "deny", "target": "", "message": "m0",
                               "status": 200, "ttl": 0}
    out = srv.output()
    assert "📝 Loaded 64 rules" in out
    assert "Total Rules: 64" in out


def test_missing_rules_file_uses_the_default_set(velkora):
    srv = velkora(rules=None)
    doc = json.loads(srv.admin("GET", "/rules")[2])
    assert doc["total"] == 1
    assert doc["rules"][0]["pattern"] == "*" and doc["rules"][0]["action"] == "proxy"
    assert "Failed to load rules, using defaults" in srv.output()


def wait_for(predicate, timeout=12.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def test_hot_reload_replaces_the_rules(velkora, backend, tmp_path):
    srv = velkora(conf=with_backend(backend), rules=rule("/x", "deny", status=403, message="old"))
    # Fill the match cache of every worker with the old rule.
    for _ in range(12):
        assert srv.get("/x")[0] == 403
    # The watcher's first check reloads the unchanged file once.
    assert "✅ Hot reload started: rules.logic" in srv.output()
    assert wait_for(lambda: "🔄 Hot reload: rules file changed" in srv.output(), timeout=6)
    assert srv.get("/x")[0] == 403
    rules_path = tmp_path / "rules.logic"
    mtime = os.stat(rules_path).st_mtime
    rules_path.write_text(rule("/x", "allow", response_body='{"new": 1}'))
    os.utime(rules_path, (mtime + 5, mtime + 5))  # whole seconds: make the change visible at once
    assert wait_for(lambda: srv.get("/x")[2] == b'{"new": 1}'), srv.output()[-2000:]
    # No worker answers from a match made against the old set.
    for _ in range(12):
        assert srv.get("/x")[:3:2] == (200, b'{"new": 1}')
    assert srv.output().count("🔄 Hot reload: rules file changed") == 2
    assert "✅ Rules reloaded (1 rules)" in srv.output()

    # Removing the file keeps the current rules.
    rules_path.unlink()
    time.sleep(2.5)
    assert srv.get("/x")[2] == b'{"new": 1}'
    assert srv.proc.poll() is None


def test_hot_reload_sees_two_edits_within_one_second(velkora, backend, tmp_path):
    srv = velkora(conf=with_backend(backend), rules=rule("/x", "deny", status=403, message="v1"))
    assert wait_for(lambda: "🔄 Hot reload: rules file changed" in srv.output(), timeout=6)
    rules_path = tmp_path / "rules.logic"
    second = int(os.stat(rules_path).st_mtime) + 20
    rules_path.write_text(rule("/x", "deny", status=403, message="v2"))
    os.utime(rules_path, ns=(second * 10**9, second * 10**9 + 100_000_000))
    assert wait_for(lambda: srv.get("/x")[2] == b"v2\n")
    # Same whole second, later within it: still a change.
    rules_path.write_text(rule("/x", "deny", status=403, message="v3"))
    os.utime(rules_path, ns=(second * 10**9, second * 10**9 + 600_000_000))
    assert wait_for(lambda: srv.get("/x")[2] == b"v3\n"), srv.output()[-1500:]
