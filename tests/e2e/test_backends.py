"""Several backends: active health checks against real backend processes, the admin /backends
route, the backend metrics, and reloads that change the backend table. Waits are on the admin
route's figures, polled with a deadline."""
import json
import os
import subprocess
import sys
import time

import pytest

from helpers import free_port, wait_port
from test_metrics import parse

BACKEND = os.path.join(os.path.dirname(__file__), "backend.py")
FAST_CHECKS = {"health_check_enabled": 1, "health_check_interval": 1, "health_check_timeout": 1}


class BackendProcess:
    """tests/e2e/backend.py on a port of its own that can be stopped and started again."""

    def __init__(self):
        self.port = free_port()
        self.proc = None
        self.start()

    @property
    def name(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        self.proc = subprocess.Popen([sys.executable, BACKEND, str(self.port)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        assert wait_port(self.port, timeout=15, proc=self.proc), "backend did not start"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def backends():
    started = []

    def make(n):
        for _ in range(n):
            started.append(BackendProcess())
        return started[-n:]

    yield make
    for b in started:
        b.stop()


def report(srv):
    status, headers, body = srv.admin("GET", "/backends")
    assert status == 200 and headers["content-type"] == "application/json", body
    return json.loads(body)


def wait_for(srv, check, what, timeout=20):
    """Polls /backends until check(entries by address) holds; the last document on failure."""
    deadline = time.time() + timeout
    while True:
        doc = report(srv)
        entries = {e["address"]: e for e in doc["backends"]}
        if check(entries):
            return entries
        assert time.time() < deadline, f"{what}: {json.dumps(doc, indent=1)}"
        time.sleep(0.1)


def checked(entry, state, result=None):
    c = entry["last_check"]
    return (entry["state"] == state and c is not None and c["passed"] == (state == "up")
            and (result is None or c["result"] == result))


def backend_lines(*pairs):
    return "".join(f"backend = {b.name} weight={w}\n" for b, w in pairs)


def test_checks_follow_a_backend_process_down_and_up_in_route_and_metrics(velkora, backends):
    a, b = backends(2)
    srv = velkora(conf=FAST_CHECKS, extra_conf=backend_lines((a, 1), (b, 3)))
    entries = wait_for(srv, lambda e: checked(e[a.name], "up", "HTTP 200") and checked(e[b.name], "up", "HTTP 200"),
                       "both checked up")
    assert list(entries) == [a.name, b.name]  # configuration order
    assert entries[a.name]["weight"] == 1 and entries[b.name]["weight"] == 3
    for e in entries.values():
        assert e["active"] == 0 and e["idle"] == 0 and e["failures"] == 0
        assert abs(e["last_check"]["time"] - time.time()) < 60
    doc = report(srv)
    assert doc["balance"] == "round_robin" and doc["keepalive"] == 32
    assert doc["health_checks"] == {"enabled": True, "path": "/health", "interval": 1, "timeout": 1}

    b.stop()
    entries = wait_for(srv, lambda e: checked(e[b.name], "down"), "b checked down")
    assert entries[b.name]["failures"] >= 1 and "refused" in entries[b.name]["last_check"]["result"]
    assert entries[a.name]["state"] == "up"
    assert f"Backend {b.name} down: health check" in srv.output()

    status, headers, raw = srv.admin("GET", "/metrics")
    assert status == 200
    samples, types = parse(raw.decode())
    promtool = subprocess.run(["promtool", "check", "metrics"], input=raw, capture_output=True)
    assert promtool.returncode == 0, promtool.stdout + promtool.stderr
    by = lambda name, who: samples[(name, (("backend", who.name),))]  # noqa: E731
    assert by("velkora_backend_up", a) == 1 and by("velkora_backend_up", b) == 0
    assert by("velkora_backend_weight", b) == 3
    assert by("velkora_backend_failures_total", b) >= 1 and by("velkora_backend_failures_total", a) == 0
    assert by("velkora_backend_active", a) == 0 and by("velkora_backend_idle", a) == 0
    assert by("velkora_backend_last_check_passed", a) == 1 and by("velkora_backend_last_check_passed", b) == 0
    assert types["velkora_backend_failures_total"] == "counter" and types["velkora_backend_up"] == "gauge"

    b.start()
    wait_for(srv, lambda e: checked(e[b.name], "up", "HTTP 200"), "b checked up again")


def test_check_results_and_reloads_of_the_table(velkora, backends):
    a, b = backends(2)
    # A 5xx answer fails the check.
    srv = velkora(conf=dict(FAST_CHECKS, health_check_path="/health?status=503"),
                  extra_conf=backend_lines((a, 1), (b, 1)))
    wait_for(srv, lambda e: checked(e[a.name], "down", "HTTP 503") and checked(e[b.name], "down", "HTTP 503"),
             "503 is down")

    conf = srv.workdir / "velkora.conf"
    base = "".join(line + "\n" for line in conf.read_text().splitlines()
                   if not line.startswith(("backend =", "health_check_path")))

    def reload(extra):
        conf.write_text(base + extra)
        assert srv.admin("POST", "/reload")[0] == 200

    # An answer that does not come within the time-out fails it.
    reload(backend_lines((a, 1), (b, 1)) + "health_check_path = /health?delay=5\n")
    wait_for(srv, lambda e: checked(e[a.name], "down", "timed out"), "a silent backend is down")

    # Any complete answer below 500 passes: a backend without the route is up. The reload drops b
    # and gives a another weight; a keeps its figures.
    failures = report(srv)["backends"][0]["failures"]
    reload(backend_lines((a, 7)) + "health_check_path = /health?status=404\n")
    entries = wait_for(srv, lambda e: list(e) == [a.name] and checked(e[a.name], "up", "HTTP 404"), "404 is up")
    assert entries[a.name]["weight"] == 7 and entries[a.name]["failures"] >= failures >= 2
