"""The route profiler through the real binary: recording follows profiler_enabled, the report and
recommendation documents, and the dashboard page under a non-default admin prefix."""
import json
import time


def wait_for(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def report(srv, prefix="/__cv_admin__"):
    status, headers, raw = srv.admin("GET", "/performance", prefix=prefix)
    assert status == 200 and headers["content-length"] == str(len(raw))
    return json.loads(raw)


def test_report_and_recommendations_follow_the_traffic(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "profiler_enabled": 1, "profiler_sampling": 100,
                        "admin_prefix": "/ops"})
    assert "🔧 Performance Profiler initialized (enabled=1, sampling=100%)" in srv.output()
    for _ in range(12):
        srv.get("/busy")
    srv.get("/slow?delay=0.02")

    def busy_route():
        doc = report(srv, "/ops")
        return next((r for r in doc["routes"] if r["route"] == "/busy" and r["total_requests"] == 12), None)
    busy = wait_for(busy_route)
    assert busy, report(srv, "/ops")
    doc = report(srv, "/ops")
    assert list(doc) == ["routes", "total_routes", "enabled", "sampling_rate"]
    assert doc["enabled"] is True and doc["sampling_rate"] == 100
    assert list(busy) == ["route", "total_requests", "avg_cpu_us", "p95_latency_us", "cpu_usage_percent",
                          "cache_hits", "cache_misses", "recommendation"]
    slow = wait_for(lambda: next((r for r in report(srv, "/ops")["routes"] if r["route"] == "/slow?delay=0.02"), None))
    assert slow["avg_cpu_us"] >= 20000

    status, _, raw = srv.admin("GET", "/performance/recommendations", prefix="/ops")
    rec = json.loads(raw)
    assert status == 200 and rec["total"] == len(rec["recommendations"]) >= 2
    priorities = [r["priority"] for r in rec["recommendations"]]
    assert priorities == sorted(priorities, reverse=True)
    first = rec["recommendations"][0]
    assert list(first) == ["route", "priority", "recommendation", "suggested_cores", "suggested_config"]
    assert first["route"] == "/busy" and first["priority"] == 3  # 12 requests: moderate load

    # The page fetches the listing relative to itself, so it works under this prefix too.
    status, headers, page = srv.admin("GET", "/performance/dashboard", prefix="/ops")
    assert status == 200 and headers["content-type"] == "text/html"
    assert headers["content-length"] == str(len(page))
    assert b"<title>VelKora Profiler</title>" in page and b"fetch('recommendations'" in page
    assert b"__cv_admin__" not in page


def test_disabled_profiler_records_nothing(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    assert "🔧 Performance Profiler disabled" in srv.output()
    srv.get("/x")
    doc = report(srv)
    assert doc["routes"] == [] and doc["total_routes"] == 0 and doc["enabled"] is False
    status, _, raw = srv.admin("GET", "/performance/recommendations")
    assert status == 200 and json.loads(raw) == {"recommendations": [], "total": 0}
