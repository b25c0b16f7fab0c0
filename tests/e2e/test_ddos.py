"""DDoS protection through the real server: scoring bans on the main port, the admin DDoS routes."""
import json
import re
import time

from helpers import http_request

SUMMARY_RE = re.compile(
    r'^\{\n  "status": "(ACTIVE|DISABLED)",\n  "blacklisted": (\d+),\n  "tracked_ips": (\d+),\n'
    r'  "blacklist": \[\n((?:    \{"ip":"[^"]*","reason":"(?:[^"\\]|\\.)*","expires":\d+\},?\n)*)'
    r'  \],\n  "whitelist": \[\n((?:    \{"ip":"[^"]*"\},?\n)*)  \]\n\}\n$')


def summary(srv):
    status, headers, body = srv.admin("GET", "/ddos/stats")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert int(headers["content-length"]) == len(body)
    text = body.decode()
    assert SUMMARY_RE.match(text), text
    return json.loads(text)


def post_json(srv, path, doc):
    return srv.admin("POST", path, body=json.dumps(doc))


def main_get(srv, path, source):
    """Status of a main-port request from `source`; any answer other than the two refusals is
    mapped to "ok" so these tests judge protection only, not what serves the request."""
    status = http_request(srv.port, "GET", path, source=source)[0]
    assert status != 0, "no answer"
    return status if status in (403, 429) else "ok"


def test_rate_score_bans_the_101st_request(velkora, backend):
    srv = velkora(conf={"ddos_enabled": 1, "backend": f"127.0.0.1:{backend.port}"})
    statuses = [main_get(srv, "/page", "127.0.0.5") for _ in range(100)]
    assert statuses == ["ok"] * 100
    assert main_get(srv, "/page", "127.0.0.5") == 429
    assert [main_get(srv, "/page", "127.0.0.5") for _ in range(3)] == [403] * 3
    # Another address is untouched by that ban.
    assert main_get(srv, "/page", "127.0.0.6") == "ok"

    s = summary(srv)
    assert s["status"] == "ACTIVE"
    assert s["blacklisted"] == 1 and s["tracked_ips"] == 2
    entry = s["blacklist"][0]
    assert entry["ip"] == "127.0.0.5" and entry["reason"] == "Suspicious activity"
    assert abs(entry["expires"] - (time.time() + 300)) < 15
    assert "BLACKLISTED: Suspicious activity (duration: 300s)" in srv.output()


def test_attack_threshold_uses_the_configured_ban_and_expiry_lifts_it(velkora, backend):
    srv = velkora(conf={"ddos_enabled": 1, "backend": f"127.0.0.1:{backend.port}",
                        "ddos_max_requests_per_minute": 5, "ddos_attack_threshold": 10,
                        "ddos_ban_duration_seconds": 1})
    assert [main_get(srv, f"/p{i}", "127.0.0.7") for i in range(5)] == ["ok"] * 5
    assert main_get(srv, "/p", "127.0.0.7") == 429
    s = summary(srv)
    assert s["blacklist"][0]["reason"] == "DDoS attack detected"

    # A manual ban of 1 second on a fresh address: blocked, then served once it expired.
    status, _, body = post_json(srv, "/ddos/blacklist", {"ip": "127.0.0.8", "duration": 1})
    assert status == 200
    assert main_get(srv, "/x", "127.0.0.8") == 403
    time.sleep(2.2)
    assert main_get(srv, "/x", "127.0.0.8") == "ok"
    assert "127.0.0.8" not in [e["ip"] for e in summary(srv)["blacklist"]]


def test_manual_ban_whitelist_and_unban(velkora, backend):
    srv = velkora(conf={"ddos_enabled": 1, "backend": f"127.0.0.1:{backend.port}"})

    status, headers, body = post_json(srv, "/ddos/blacklist", {"ip": "127.0.0.9"})
    assert status == 200 and headers["content-type"] == "application/json"
    assert body == b'{"status":"ok","ip":"127.0.0.9","reason":"manual block","duration":3600}\n'
    assert main_get(srv, "/a", "127.0.0.9") == 403
    assert main_get(srv, "/a", "127.0.0.10") == "ok"
    entry = summary(srv)["blacklist"][0]
    assert entry["reason"] == "manual block" and abs(entry["expires"] - (time.time() + 3600)) < 15

    # A second ban extends the entry rather than adding one; texts come back escaped.
    status, _, body = post_json(srv, "/ddos/blacklist", {"ip": "127.0.0.9", "reason": 'say "no"', "duration": 60})
    assert status == 200
    assert json.loads(body) == {"status": "ok", "ip": "127.0.0.9", "reason": 'say "no"', "duration": 60}
    s = summary(srv)
    assert s["blacklisted"] == 1 and s["blacklist"][0]["reason"] == 'say "no"'

    status, _, body = post_json(srv, "/ddos/whitelist", {"ip": "127.0.0.9"})
    assert status == 200
    assert body == b'{"status":"ok","ip":"127.0.0.9","action":"whitelisted"}\n'
    assert main_get(srv, "/a", "127.0.0.9") == "ok"  # whitelisted: the ban no longer blocks
    assert summary(srv)["whitelist"] == [{"ip": "127.0.0.9"}]

    status, _, body = srv.admin("DELETE", "/ddos/whitelist?ip=127.0.0.9&x=1")
    assert status == 200
    assert body == b'{"status":"ok","ip":"127.0.0.9","action":"whitelisted"}\n'
    assert summary(srv)["blacklisted"] == 0
    assert srv.admin("DELETE", "/ddos/whitelist?ip=127.0.0.9")[:3:2] == (404, b"IP not found in blacklist\n")


def test_bad_input_answers(velkora):
    srv = velkora()
    cases = [
        ("POST", "/ddos/blacklist", None, 400, "No body"),
        ("POST", "/ddos/blacklist", "{not json", 400, "Invalid JSON"),
        ("POST", "/ddos/blacklist", '{"reason": "x"}', 400, "Missing ip"),
        ("POST", "/ddos/blacklist", '{"ip": ""}', 400, "Missing ip"),
        ("POST", "/ddos/blacklist", '{"ip": "1.2.3.4.5.6.7.8.9.10"}', 400, "Invalid ip"),
        ("POST", "/ddos/whitelist", None, 400, "No body"),
        ("POST", "/ddos/whitelist", "[1,", 400, "Invalid JSON"),
        ("POST", "/ddos/whitelist", '{"address": "1.2.3.4"}', 400, "Missing ip"),
        ("DELETE", "/ddos/whitelist", None, 400, "Missing ip parameter"),
        ("DELETE", "/ddos/whitelist?ip=", None, 400, "Missing ip parameter"),
        ("DELETE", "/ddos/whitelist?ip=1.2.3.4", None, 404, "IP not found in blacklist"),
        ("DELETE", "/ddos/whitelist?ip=" + "9" * 40, None, 400, "Invalid ip"),
        ("DELETE", "/ddos/whitelist?ip=evil.example", None, 400, "Invalid ip"),
        # Only dotted quads as a peer address prints: anything else never matches a client.
        ("POST", "/ddos/blacklist", '{"ip": "not-an-ip"}', 400, "Invalid ip"),
        ("POST", "/ddos/blacklist", '{"ip": "1.2.3"}', 400, "Invalid ip"),
        ("POST", "/ddos/blacklist", '{"ip": "01.2.3.4"}', 400, "Invalid ip"),
        ("POST", "/ddos/blacklist", '{"ip": "1.2.3.4\\u001b"}', 400, "Invalid ip"),
        ("POST", "/ddos/whitelist", '{"ip": "10.0.0.256"}', 400, "Invalid ip"),
        ("POST", "/ddos/whitelist", '{"ip": "localhost"}', 400, "Invalid ip"),
    ]
    for method, path, body, want_status, want_text in cases:
        status, headers, got = srv.admin(method, path, body=body or b"")
        assert (method, path, status, got) == (method, path, want_status, want_text.encode() + b"\n")
        assert headers["content-type"] == "text/plain"
    # None of that changed the lists.
    s = summary(srv)
    assert s["blacklisted"] == 0 and s["whitelist"] == []


def test_summary_lists_twenty_entries_and_disabled_passes_everything(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})  # ddos_enabled = 0
    for i in range(25):
        assert post_json(srv, "/ddos/blacklist", {"ip": f"10.0.0.{i}", "reason": f"r{i}"})[0] == 200
        assert post_json(srv, "/ddos/whitelist", {"ip": f"10.1.0.{i}"})[0] == 200
    assert post_json(srv, "/ddos/blacklist", {"ip": "127.0.0.11"})[0] == 200
    s = summary(srv)
    assert s["status"] == "DISABLED" and s["blacklisted"] == 26
    assert [e["ip"] for e in s["blacklist"]] == [f"10.0.0.{i}" for i in range(20)]
    assert [e["ip"] for e in s["whitelist"]] == [f"10.1.0.{i}" for i in range(20)]
    # Disabled: the banned address and a flood both pass.
    assert [main_get(srv, "/d", "127.0.0.11") for _ in range(120)] == ["ok"] * 120


def test_ban_reason_reaches_the_console_escaped(velkora):
    """The reason is client text printed with the ban: control characters arrive as \\xNN, so a
    client cannot clear the operator's terminal or forge console lines."""
    srv = velkora()
    reason = "evil\x1b[2J\nFAKE: server stopped\x07"
    status, _, body = post_json(srv, "/ddos/blacklist", {"ip": "10.7.7.7", "reason": reason})
    assert status == 200
    shown = "evil\\x1b[2J\\x0aFAKE: server stopped\\x07"
    assert json.loads(body)["reason"] == shown
    out = srv.output()
    line = next(l for l in out.splitlines() if "10.7.7.7 BLACKLISTED" in l)
    assert line.endswith(f"BLACKLISTED: {shown} (duration: 3600s)")
    assert "\x1b" not in out and "\x07" not in out
    assert not any(l.startswith("FAKE") for l in out.splitlines())
