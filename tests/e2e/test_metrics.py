"""GET /metrics on the admin port: the exposition text checked by promtool and by a strict reader
here, and a real Prometheus server scraping it once a second."""
import json
import math
import re
import shutil
import signal
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from helpers import free_port, http_request, wait_port

SECRET = "m3trics-s3cret"
AUTH = {"X-Admin-Secret": SECRET}
NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{({LABEL}(?:,{LABEL})*)\}})? (\S+)$")
LABEL_RE = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')


def unescape(v):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), v)


def parse(text):
    """Strict reader of the 0.0.4 text format: every family declared once with HELP and TYPE before
    its samples, every sample line well formed, no label set twice. Returns {(name, labels): value}."""
    assert text.endswith("\n")
    samples, types, family = {}, {}, None
    for line in text.splitlines():
        if line.startswith("# HELP "):
            family = line.split(" ", 3)[2]
            assert family not in types, f"family {family} declared twice"
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert name == family and kind in ("counter", "gauge", "histogram")
            types[name] = kind
        else:
            m = SAMPLE.match(line)
            assert m, f"bad sample line {line!r}"
            name, labels, value = m.groups()
            assert re.sub(r"_(bucket|sum|count)$", "", name) == family or name == family, line
            key = (name, tuple(sorted((k, unescape(v)) for k, v in LABEL_RE.findall(labels or ""))))
            assert key not in samples, f"series {key} twice"
            samples[key] = float(value)
    return samples, types


@pytest.fixture
def metered(velkora, backend, tmp_path):
    def start(analytics=True):
        conf = {"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "admin_secret": SECRET,
                "analytics_enabled": 1 if analytics else 0,
                "analytics_mmap_file": str(tmp_path / "analytics.bin"), "analytics_mmap_size_mb": 2}
        return velkora(conf=conf, extra_conf="analytics_watch = /app/* full\n")
    return start


def scrape(srv):
    status, headers, raw = srv.admin("GET", "/metrics", headers=AUTH)
    assert status == 200, raw
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    assert headers["content-length"] == str(len(raw))
    return raw.decode("utf-8")


def test_exposition_counts_the_request_mix_and_passes_promtool(metered):
    srv = metered()
    assert srv.admin("GET", "/metrics")[0] == 401  # the admin secret guards it like every admin route
    odd = '/app/q"uo\\te\xe9'  # quote, backslash and a byte that is not UTF-8 in a label value
    for path, want in [("/app/users", 200), ("/app/users", 200), ("/app/users", 200),
                       ("/app/missing?status=404", 404), ("/app/fail?status=503", 503), (odd, None)]:
        status = srv.get(path)[0]
        assert want is None or status == want, path
    deadline = time.time() + 10
    while True:
        text = scrape(srv)
        samples, types = parse(text)
        routes = {dict(k[1])["route"]: v for k, v in samples.items()
                  if k[0] == "velkora_analytics_route_requests_total"}
        if len(routes) == 5 or time.time() > deadline:
            break
        time.sleep(0.05)

    promtool = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
    assert promtool.returncode == 0, promtool.stdout + promtool.stderr

    build = [k for k in samples if k[0] == "velkora_build_info"]
    assert len(build) == 1 and re.fullmatch(r"\d+(\.\d+)+", dict(build[0][1])["version"]) and samples[build[0]] == 1
    assert types["velkora_requests_total"] == "counter" and samples[("velkora_requests_total", ())] >= 6
    assert samples[("velkora_cache_requests_total", (("result", "hit"),))] == 2
    assert samples[("velkora_cache_entries", ())] >= 1 and samples[("velkora_cache_used_bytes", ())] > 0
    assert samples[("velkora_cache_evictions_total", ())] == 0
    assert routes == {"/app/users": 3, "/app/missing?status=404": 1, "/app/fail?status=503": 1,
                      '/app/q"uo\\te\ufffd': 1}, routes
    errors = {(dict(k[1])["route"], dict(k[1])["class"]): v for k, v in samples.items()
              if k[0] == "velkora_analytics_route_errors_total"}
    assert errors[("/app/missing?status=404", "4xx")] == 1 and errors[("/app/fail?status=503", "5xx")] == 1
    assert errors[("/app/users", "4xx")] == errors[("/app/users", "5xx")] == 0

    assert types["velkora_analytics_route_duration_seconds"] == "histogram"
    for route, requests in routes.items():
        buckets = sorted((float(dict(k[1])["le"]), v) for k, v in samples.items()
                         if k[0] == "velkora_analytics_route_duration_seconds_bucket" and dict(k[1])["route"] == route)
        assert len(buckets) == 13 and buckets[-1][0] == math.inf
        assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:]))  # cumulative
        count = samples[("velkora_analytics_route_duration_seconds_count", (("route", route),))]
        assert buckets[-1][1] == count == requests
        assert samples[("velkora_analytics_route_duration_seconds_sum", (("route", route),))] > 0


def test_answer_classes_ddos_refusals_and_pools_count_a_known_mix(velkora, backend):
    rules = ("RULE: blocked\n  PATTERN: /blocked/*\n  ACTION: deny\n  STATUS: 403\n"
             "RULE: files\n  PATTERN: /pub/*\n  ACTION: file\n  ROOT: .\n")
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "cache_mode": "all", "admin_secret": SECRET,
                        "ddos_enabled": 1, "ddos_max_requests_per_minute": 3, "ddos_attack_threshold": 1000,
                        "cpu_cores": 2, "pool_prewarm": 4},
                  rules=rules, files={"pub/a.txt": "static\n"})
    # Each client stays under the rate limit but the last; answers are checked so a wrong route
    # cannot pass for a counted one.
    mix = [("127.0.0.11", "/app/users", 200), ("127.0.0.11", "/app/users", 200),  # miss, then hit
           ("127.0.0.12", "/pub/a.txt", 200),                                   # file rule (looked up: a miss)
           ("127.0.0.13", "/blocked/0", 403),                                     # deny action
           ("127.0.0.14", "/app/missing?status=404", 404),                      # backend 404 (a miss)
           ("127.0.0.15", "/blocked/1", 403), ("127.0.0.15", "/blocked/2", 403), ("127.0.0.15", "/blocked/3", 403),
           ("127.0.0.15", "/blocked/4", 429)]                                   # over the limit
    for source, path, want in mix:
        assert http_request(srv.port, "GET", path, source=source)[0] == want, (source, path)
    # A banned address: the admin blacklist route, then one refused request.
    assert srv.admin("POST", "/ddos/blacklist", headers=AUTH,
                     body=json.dumps({"ip": "127.0.0.16", "duration": 60}))[0] == 200
    assert http_request(srv.port, "GET", "/app/users", source="127.0.0.16")[0] == 403

    text = scrape(srv)
    samples, types = parse(text)
    promtool = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
    assert promtool.returncode == 0, promtool.stdout + promtool.stderr
    assert types["velkora_answers_total"] == types["velkora_ddos_refusals_total"] == "counter"
    answers = {dict(k[1])["class"]: v for k, v in samples.items() if k[0] == "velkora_answers_total"}
    # 4xx: four deny answers, the backend's 404 and both refusals.
    assert answers == {"hit": 1, "miss": 3, "file": 1, "action": 4, "4xx": 7, "5xx": 0}, answers
    refusals = {dict(k[1])["reason"]: v for k, v in samples.items() if k[0] == "velkora_ddos_refusals_total"}
    assert refusals == {"banned": 1, "rate": 1}, refusals

    workers = {dict(k[1])["pool"]: v for k, v in samples.items() if k[0] == "velkora_pool_workers"}
    busy = {dict(k[1])["pool"]: v for k, v in samples.items() if k[0] == "velkora_pool_busy_workers"}
    assert types["velkora_pool_workers"] == types["velkora_pool_busy_workers"] == "gauge"
    assert sorted(workers) == sorted(busy) == ["0", "1"], workers  # one pool per listener
    assert sum(workers.values()) >= 4 and all(0 <= busy[p] <= workers[p] for p in workers)


def test_without_analytics_the_route_families_are_left_out(metered):
    srv = metered(analytics=False)
    srv.get("/app/users")
    text = scrape(srv)
    samples, _ = parse(text)
    assert "velkora_analytics" not in text and samples[("velkora_requests_total", ())] >= 1
    assert subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True).returncode == 0


def prom_query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            doc = json.load(r)
    except OSError:
        return None
    result = doc.get("data", {}).get("result", [])
    return float(result[0]["value"][1]) if result else None


@pytest.mark.skipif(shutil.which("prometheus") is None, reason="prometheus is installed by scripts/install-deps")
def test_a_prometheus_server_scrapes_the_counters(metered, tmp_path):
    srv = metered()
    port = free_port()
    (tmp_path / "secret").write_text(SECRET)
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: velkora\n    metrics_path: /__cv_admin__/metrics\n"
        f"    authorization:\n      credentials_file: {tmp_path / 'secret'}\n"
        f"    static_configs:\n      - targets: ['127.0.0.1:{srv.admin_port}']\n")
    log = open(tmp_path / "prometheus.log", "wb")
    prom = subprocess.Popen(["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'tsdb'}", f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_port(port, timeout=30, proc=prom), (tmp_path / "prometheus.log").read_text()[-2000:]
        for _ in range(4):
            assert srv.get("/app/scraped")[0] == 200  # one miss, then three cache hits

        def moved():
            return (prom_query(port, 'velkora_analytics_route_requests_total{route="/app/scraped"}') == 4 and
                    prom_query(port, 'velkora_cache_requests_total{result="hit"}') == 3 and
                    prom_query(port, 'up{job="velkora"}') == 1)
        deadline = time.time() + 30
        while not moved() and time.time() < deadline:
            time.sleep(0.2)
        assert moved(), (tmp_path / "prometheus.log").read_text()[-2000:]
        count = 'velkora_analytics_route_duration_seconds_count{route="/app/scraped"}'
        assert prom_query(port, count) == 4
    finally:
        prom.send_signal(signal.SIGTERM)
        try:
            prom.wait(timeout=20)
        except subprocess.TimeoutExpired:
            prom.kill()
            prom.wait()
        log.close()
