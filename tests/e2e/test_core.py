"""The command line, the supervisor and the server's start and stop, driven through the real binary."""
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import BIN
from helpers import free_port, wait_port


def run(args, timeout=20):
    return subprocess.run([BIN] + args, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def test_version_and_usage_texts():
    for flag in ("--version", "-v"):
        r = run([flag])
        assert r.returncode == 0
        assert r.stdout == b"VelKora v7.7.7.3\n"

    r = run(["-nw", "--help", "--tui"])
    assert r.returncode == 0
    out = r.stdout.decode()
    assert f"║ Usage: {BIN} [OPTIONS]" in out
    assert "-c, --config FILE      Load configuration from FILE" in out
    assert "-v, --version         Show version information" in out
    assert "Watchdog" not in out  # the usage text is decided before any server mode

    r = run(["--tui", "--help"])
    assert r.returncode == 1
    assert "Usage:" not in r.stdout.decode()
    assert "dashboard" in r.stdout.decode().lower()


def test_too_many_arguments_are_refused():
    r = run(["-d"] * 256)
    assert r.returncode == 1
    assert "Too many arguments" in r.stderr.decode()


def test_options_and_startup_printout(velkora):
    """-nw between an option and its value is removed first; unknown options are reported, not fatal."""
    port = free_port()
    srv = velkora(conf={"admin_secret": "hunter2", "cache_rule": "/img/* 120 disk"},
                  args=["--bogus", "--backend", "localhost", "-p", "-nw", str(port)], watchdog=True, wait=False)
    assert wait_port(port, timeout=30, proc=srv.proc), srv.output()[-3000:]
    out = srv.output()
    assert "⚠️ Watchdog DISABLED (--no-watchdog)" in out
    assert "Self-Healing" not in out
    assert "Unknown option: --bogus\nUse --help for usage information\n" in out
    # A backend without ":" is left unchanged; only the value is reported.
    assert "Unknown option: localhost\n" in out and "Unknown option: --backend" not in out
    assert f"║  Port:        {port:<40d} ║" in out
    assert "hunter2" not in out and "********" in out
    assert "     6. /img/*               → TTL=   120s, Storage=DISK" in out
    assert "ℹ️ TLS disabled (HTTP only)" in out
    assert "   ✅ Cores to Use:   " in out
    assert "🧵 Thread budget: " in out
    assert os.path.exists(os.path.join(srv.workdir, "velkora.log"))


def test_sigint_stops_cleanly_with_statistics(velkora, backend):
    srv = velkora(conf={"backend": f"127.0.0.1:{backend.port}"})
    for _ in range(2):
        status, _, _ = srv.get("/hello")
        assert status != 0
    assert srv.stop(signal.SIGINT) == 0
    out = srv.output()
    assert "=== VelKora Statistics ===" in out
    assert "Total requests: 2\n" in out
    assert "Hit rate:       " in out
    assert out.index("Cache cleared") < out.index("Cache destroyed")


def test_supervisor_restarts_a_killed_server_and_ends_on_clean_exit(velkora):
    srv = velkora(watchdog=True)
    assert "🛡️ Self-Healing: ACTIVE (--no-watchdog to disable)" in srv.output()
    first = wait_for(lambda: children(srv.proc.pid), 10)
    assert len(first) == 1

    killed_at = time.time()
    os.kill(first[0], signal.SIGKILL)
    second = wait_for(lambda: [c for c in children(srv.proc.pid) if c != first[0]], 15)
    assert second, srv.output()[-2000:]
    assert time.time() - killed_at >= 1.9
    assert f"🔄 Server crashed (PID: {first[0]})! Restarting in 2 seconds..." in srv.output()
    assert wait_port(srv.port, timeout=30, proc=srv.proc)
    status, _, _ = srv.get("/")
    assert status != 0

    # A clean exit of the server (SIGINT to it alone) ends the supervisor with status 0.
    os.kill(second[0], signal.SIGINT)
    assert srv.proc.wait(timeout=30) == 0
    assert "✅ Server exited cleanly" in srv.output()


def test_supervisor_restarts_after_a_failed_start(velkora):
    """A start-up failure (exit status 1) counts as a crash: the server is tried again every 2 s."""
    srv = velkora(conf={"shm_size_mb": 64 * 1024 * 1024}, watchdog=True, wait=False)
    try:
        assert wait_for(lambda: srv.output().count("Server crashed") >= 2, 15), srv.output()[-2000:]
        assert "Failed to initialize shared memory" in srv.output()
        assert srv.proc.poll() is None
    finally:
        os.killpg(srv.proc.pid, signal.SIGKILL)
        srv.proc.wait()


@pytest.mark.parametrize("strict,mode", [("0", "core-set"), ("no", "strict: 1 thread = 1 core")])
def test_cores_affinity_and_pinning(velkora, monkeypatch, strict, mode):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("needs two allowed CPUs")
    monkeypatch.setenv("VKR_PIN_STRICT", strict)
    srv = velkora(conf={"cpu_cores": 2, "cpu_affinity_isolated": "1,7,0"})
    out = srv.output()
    assert "   ✅ Cores to Use:   2\n" in out
    assert "[AFFINITY] want=2 picked=2 rc=0(ok) now=2 cores" in out
    assert "   Usable Cores:   2 (0,1)\n   Isolated:      1 0 \n" in out
    assert f"📌 CPU pinning: ON | cpus=[{allowed[0]},{allowed[1]}] (after set_cpu_affinity)" in out
    assert sorted(os.sched_getaffinity(srv.proc.pid)) == allowed[:2]
    assert wait_for(lambda: "📌 Worker pinning:" in srv.output(), 5)
    assert f"({mode})" in srv.output()


def start_second(port, watchdog):
    """A second server for `port`, from a directory of its own, with its own admin port and segment."""
    workdir = tempfile.mkdtemp(prefix="vk-second-")
    admin_port = free_port()
    with open(os.path.join(workdir, "velkora.conf"), "w") as f:
        f.write(f"port = {port}\nadmin_port = {admin_port}\nshm_key = {0x57000000 + admin_port}\n"
                f"json_shm_key = {0x58000000 + admin_port}\nft_registry_shm_key = {0x59000000 + admin_port}\n"
                f"ft_base_shm_key = {0x5A000000 + admin_port}\ngraph_shm_key = {0x5B000000 + admin_port}\n"
                f"ac_shm_key = {0x5C000000 + admin_port}\n"
                "shm_size_mb = 16\nmax_entries = 1000\ncpu_cores = 1\npool_prewarm = 1\n")
    argv = [BIN, "-c", "velkora.conf"] + ([] if watchdog else ["--no-watchdog"])
    return subprocess.Popen(argv, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)


@pytest.mark.parametrize("watchdog", [False, True])
def test_second_instance_on_a_served_port_refuses_to_start(velkora, watchdog):
    srv = velkora()
    second = start_second(srv.port, watchdog)
    try:
        out, _ = second.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(second.pid, signal.SIGKILL)
        second.wait()
        pytest.fail("the second instance kept running")
    text = out.decode("utf-8", "replace")
    assert second.returncode == 3, text
    assert f"Port {srv.port} is already served by a running Velkora (PID {srv.proc.pid}); not starting" in text
    assert "Server crashed" not in text  # the supervisor does not retry a taken port
    assert srv.get("/")[0] != 0 and srv.proc.poll() is None  # the first one is untouched


def test_port_is_free_again_once_its_server_ends(velkora):
    srv = velkora()
    port = srv.port
    srv.proc.kill()  # no clean-up of any kind: the kernel releases the claim
    srv.proc.wait()
    second = start_second(port, watchdog=False)
    try:
        assert wait_port(port, timeout=30, proc=second)
    finally:
        os.killpg(second.pid, signal.SIGINT)
        second.wait(timeout=20)


def gone(pid):
    """True once the process has ended (a zombie waiting for its new parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return True


def port_closed(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return False
    except OSError:
        return True


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_stopping_the_supervisor_stops_its_server(velkora, sig):
    """SIGTERM is forwarded; after SIGKILL the kernel's parent-death signal ends the server. Either
    way no orphan keeps the port."""
    srv = velkora(watchdog=True)
    child = wait_for(lambda: children(srv.proc.pid), 10)
    assert len(child) == 1
    os.kill(srv.proc.pid, sig)  # the supervisor alone, not its process group
    srv.proc.wait(timeout=20)
    if sig == signal.SIGTERM:
        assert srv.proc.returncode == 0
        assert "Server stopped" in srv.output() and "Restarting" not in srv.output()
    assert wait_for(lambda: gone(child[0]), 10), "server outlived its supervisor"
    assert wait_for(lambda: port_closed(srv.port), 10)
