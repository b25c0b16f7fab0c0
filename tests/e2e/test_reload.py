"""Configuration reload: POST /reload, the velkora.conf watcher and SIGHUP against the real binary.
Waits are on events: the reload lines of the output and /config, polled with a deadline."""
import json
import os
import signal
import threading
import time

import pytest

from helpers import error_answer, http_request, raw_request

RELOADED = "✅ Config reloaded successfully"
REFUSED = "❌ Config reload failed"


def wait_for(cond, timeout=30, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def conf_text(srv, **over):
    """The running file with some keys replaced (or added)."""
    lines, seen = [], set()
    with open(os.path.join(srv.workdir, "velkora.conf")) as f:
        for line in f:
            key = line.split("=", 1)[0].strip()
            if key in over:
                if key not in seen:
                    lines.append(f"{key} = {over[key]}\n")
                seen.add(key)
            else:
                lines.append(line)
    lines += [f"{k} = {v}\n" for k, v in over.items() if k not in seen]
    return "".join(lines)


def save_in_place(srv, text):
    with open(os.path.join(srv.workdir, "velkora.conf"), "w") as f:
        f.write(text)


def save_by_rename(srv, text):
    tmp = os.path.join(srv.workdir, ".velkora.conf.swp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(srv.workdir, "velkora.conf"))


def config_doc(srv, secret):
    status, _, body = srv.admin("GET", "/config", headers={"X-Admin-Secret": secret})
    return json.loads(body) if status == 200 else None


def count(srv, line):
    return srv.output().count(line)


def reload(srv, secret):
    """POST /reload; the answer's exact bytes."""
    srv.admin("GET", "/stats")  # waits for the admin port on first use
    return raw_request(srv.admin_port, b"POST /__cv_admin__/reload HTTP/1.1\r\nHost: localhost\r\n"
                       b"X-Admin-Secret: " + secret.encode() + b"\r\nContent-Length: 0\r\n\r\n")


def test_post_reload_changes_backend_secret_and_cache_rules_at_once(velkora, backend, tmp_path):
    from conftest import Backend  # a second backend to move to
    import subprocess
    import sys
    from helpers import free_port, wait_port
    port2 = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "backend.py"), str(port2)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_port(port2, timeout=15, proc=proc)
        other = Backend(port2, proc)
        srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "admin_secret": "old-secret",
                            "cache_mode": "config", "cache_rule": "/a/* 60 shm"})
        for _ in range(2):
            assert srv.get("/a/1")[0] == 200
        assert backend.hits("/a/1") == 1  # cached by the rule

        save_in_place(srv, conf_text(srv, backend=f"127.0.0.1:{port2}", admin_secret="new-secret",
                                     cache_rule="/b/* 60 shm"))
        # The exact documented answer, asked with the secret in force before the reload.
        assert reload(srv, "old-secret") == b"HTTP/1.1 200 OK\r\n\r\nConfig reloaded\n"

        assert config_doc(srv, "old-secret") is None
        assert srv.admin("GET", "/config", headers={"X-Admin-Secret": "old-secret"})[0] == 401
        doc = config_doc(srv, "new-secret")
        assert doc["server"]["backend_port"] == port2 and doc["admin"]["secret_configured"] is True

        for _ in range(2):
            assert srv.get("/b/1")[0] == 200
            assert srv.get("/a/2")[0] == 200
        assert other.hits("/b/1") == 1 and other.hits("/a/2") == 2  # new rule only
        assert backend.hits("/b/1") == 0 and backend.hits("/a/2") == 0
    finally:
        proc.kill()
        proc.wait()


def test_unusable_files_keep_the_running_record(velkora):
    srv = velkora(conf={"admin_secret": "keep-me", "backend": "127.0.0.1:3999"})
    path = os.path.join(srv.workdir, "velkora.conf")
    good = conf_text(srv, backend="127.0.0.1:3998")

    def write_bytes(data):
        with open(path, "wb") as f:
            f.write(data)

    cases = [
        ("NUL byte", lambda: write_bytes(b"admin_secret = \x00\x01\x02\nbackend = 127.0.0.1:1\n")),
        ("empty", lambda: write_bytes(b"")),
        ("missing", lambda: os.unlink(path)),
        ("not a regular file", lambda: (os.unlink(path), os.mkdir(path))),
    ]
    for name, spoil in cases:
        spoil()
        assert reload(srv, "keep-me") == error_answer(500, "Config reload failed"), name
        doc = config_doc(srv, "keep-me")
        assert doc and doc["server"]["backend_port"] == 3999, name
        if os.path.isdir(path):
            os.rmdir(path)
        write_bytes(b"")
    assert count(srv, REFUSED) == len(cases)
    write_bytes(good.encode())
    assert reload(srv, "keep-me") == b"HTTP/1.1 200 OK\r\n\r\nConfig reloaded\n"
    assert config_doc(srv, "keep-me")["server"]["backend_port"] == 3998


def test_watcher_reloads_in_place_and_rename_saves_every_time(velkora):
    srv = velkora(conf={"config_watch": 1, "config_watch_debounce_ms": 20, "admin_secret": "w",
                        "backend": "127.0.0.1:4000"})
    assert wait_for(lambda: "Config watcher started (velkora.conf, debounce=100ms)" in srv.output())
    port = 4000
    for save in (save_in_place, save_by_rename, save_in_place, save_by_rename, save_by_rename):
        port += 1
        before = count(srv, RELOADED)
        save(srv, conf_text(srv, backend=f"127.0.0.1:{port}"))
        assert wait_for(lambda: count(srv, RELOADED) > before), save.__name__
        assert wait_for(lambda: config_doc(srv, "w")["server"]["backend_port"] == port), save.__name__
    # An edit right after a reload is applied too (never dropped as too soon).
    before = count(srv, RELOADED)
    save_in_place(srv, conf_text(srv, backend="127.0.0.1:4100"))
    assert wait_for(lambda: count(srv, RELOADED) > before)
    save_in_place(srv, conf_text(srv, backend="127.0.0.1:4101"))
    assert wait_for(lambda: config_doc(srv, "w")["server"]["backend_port"] == 4101)


def test_watcher_coalesces_saves_within_the_debounce(velkora):
    srv = velkora(conf={"config_watch": 1, "config_watch_debounce_ms": 1500, "admin_secret": "w",
                        "backend": "127.0.0.1:4000"})
    assert wait_for(lambda: "Config watcher started" in srv.output())
    save_in_place(srv, conf_text(srv, backend="127.0.0.1:4001"))
    save_by_rename(srv, conf_text(srv, backend="127.0.0.1:4002"))
    assert wait_for(lambda: count(srv, RELOADED) == 1)
    assert config_doc(srv, "w")["server"]["backend_port"] == 4002  # the last state
    # No second reload follows: wait past another debounce window.
    time.sleep(2.5)
    assert count(srv, RELOADED) == 1
    assert srv.output().count("Config file changed") == 1


def test_sighup_reloads_the_configuration(velkora):
    srv = velkora(conf={"admin_secret": "h", "backend": "127.0.0.1:4000"})
    assert "Config auto-reload: DISABLED (use SIGHUP or /reload)" in srv.output()
    save_in_place(srv, conf_text(srv, backend="127.0.0.1:4010"))
    os.kill(srv.proc.pid, signal.SIGHUP)
    assert wait_for(lambda: count(srv, RELOADED) == 1)
    assert config_doc(srv, "h")["server"]["backend_port"] == 4010
    assert srv.proc.poll() is None


def test_reloads_under_load_lose_no_request(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}", "admin_secret": "r", "cache_mode": "config"})
    texts = [conf_text(srv, cache_rule=f"/c{i}/* 60 shm") for i in range(2)]
    stop = threading.Event()
    failures, done = [], [0]
    lock = threading.Lock()

    def client(n):
        i = 0
        while not stop.is_set():
            i += 1
            try:
                status, _, body = srv.get(f"/load/{n}/{i}")
                ok = status == 200 and body == f"backend /load/{n}/{i} #1".encode()
            except OSError as e:
                ok, body = False, repr(e)
            with lock:
                done[0] += 1
                if not ok:
                    failures.append((n, i, status if ok is not False else None, body))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    try:
        for k in range(30):
            save_in_place(srv, texts[k % 2])
            assert reload(srv, "r") == b"HTTP/1.1 200 OK\r\n\r\nConfig reloaded\n"
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures[:5]
    assert done[0] >= 8
    assert count(srv, RELOADED) == 30


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# The address sanitizer holds freed memory in its quarantine, so resident memory is no measure there.
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="freed memory stays in the sanitizer's quarantine")
def test_memory_returns_after_a_burst_of_reloads(velkora):
    srv = velkora(conf={"config_watch": 0})
    for _ in range(5):  # one-time allocations of the reload path happen before the baseline
        assert srv.admin("POST", "/reload")[0] == 200
    baseline = rss_kib(srv.proc.pid)
    for _ in range(1000):
        assert srv.admin("POST", "/reload")[0] == 200
    # Replaced records (0.8 MiB each) are freed by themselves after their grace, with no further
    # reload or file event to trigger it.
    assert wait_for(lambda: rss_kib(srv.proc.pid) <= baseline + 10 * 1024, timeout=8, step=0.2), \
        (baseline, rss_kib(srv.proc.pid))
    assert srv.output().count(RELOADED) == 1005
