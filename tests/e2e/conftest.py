"""Fixtures for end-to-end tests: the real velkora binary in a temporary working directory,
a real backend process, and raw-socket clients.

    def test_x(velkora):
        srv = velkora(conf={"cache_mode": "all"}, rules="RULE: a\n  PATTERN: /x\n  ACTION: deny\n")
        status, headers, body = srv.get("/x")
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from helpers import free_port, wait_port, http_request, raw_request  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("VELKORA_BIN", os.path.join(ROOT, "build", "velkora"))
BACKEND = os.path.join(os.path.dirname(__file__), "backend.py")
SCRIPTED_BACKEND = os.path.join(os.path.dirname(__file__), "scripted_backend.py")


class Server:
    def __init__(self, workdir, port, admin_port, proc, log_path):
        self.workdir = workdir
        self.port = port
        self.admin_port = admin_port
        self.proc = proc
        self.log_path = log_path

    def get(self, path, headers=None, **kw):
        return http_request(self.port, "GET", path, headers=headers, **kw)

    def request(self, method, path, headers=None, body=b"", **kw):
        return http_request(self.port, method, path, headers=headers, body=body, **kw)

    def admin(self, method, path, headers=None, body=b"", prefix="/__cv_admin__", **kw):
        # The admin thread starts just after the main listeners: wait for it on first use.
        if not getattr(self, "_admin_up", False):
            self._admin_up = wait_port(self.admin_port, timeout=15, proc=self.proc)
        return http_request(self.admin_port, method, prefix + path, headers=headers, body=body, **kw)

    def raw(self, data, **kw):
        return raw_request(self.port, data, **kw)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGINT, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def _conf_text(conf):
    return "".join(f"{k} = {v}\n" for k, v in conf.items())


def _session_pids(sid):
    """The server and the processes it forked (they share its session)."""
    pids = {sid}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid:  # session id
                pids.add(int(entry))
    return pids


def _remove_segments(creators):
    """Shared-memory segments outlive their server by design; a test run would otherwise leave
    hundreds behind and reach the system's segment limit."""
    ids = []
    with open("/proc/sysvipc/shm") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[4]) in creators and int(fields[6]) == 0:
                ids += ["-m", fields[1]]
    if ids:
        subprocess.run(["ipcrm"] + ids, capture_output=True)


@pytest.fixture
def velkora(tmp_path):
    """Factory: velkora(conf=dict, rules=str|None, files=dict, args=list, watchdog=False)."""
    started = []

    def start(conf=None, rules=None, files=None, args=None, watchdog=False, wait=True, extra_conf=""):
        port, admin_port = free_port(), free_port()
        base = {
            "port": port,
            "admin_port": admin_port,
            # Each instance keeps its own cache segment, so parallel tests never replace each other's.
            "shm_key": 0x56000000 + port,
            "ft_registry_shm_key": 0x46000000 + port,
            "ft_base_shm_key": 0x47000000 + port,
            "json_shm_key": 0x48000000 + port,
            "graph_shm_key": 0x49000000 + port,
            "ac_shm_key": 0x4B000000 + port,
            "shm_size_mb": 16,
            "max_entries": 1000,
            "cpu_cores": 2,
            "pool_prewarm": 4,
            "ddos_enabled": 0,
            "ft_enabled": 0,
            "ac_enabled": 0,
            "graph_enabled": 0,
            "persistence_enabled": 0,
            "analytics_enabled": 0,
            # Active checks would add requests to the backends' counters; the backend tests turn them on.
            "health_check_enabled": 0,
            "disk_cache_dir": str(tmp_path / "disk_cache"),
            "persistence_dir": str(tmp_path / "persist"),
            # Admin file loads read the test's own files.
            "load_dirs": str(tmp_path),
        }
        base.update(conf or {})
        (tmp_path / "velkora.conf").write_text(_conf_text(base) + extra_conf)
        if rules is not None:
            (tmp_path / "rules.logic").write_text(rules)
        for name, content in (files or {}).items():
            p = tmp_path / name
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(content if isinstance(content, bytes) else content.encode())
        argv = [BIN, "-c", "velkora.conf"] + (args or [])
        if not watchdog:
            argv.insert(1, "--no-watchdog")
        log_path = tmp_path / f"stdout-{len(started)}.txt"
        out = open(log_path, "wb")
        proc = subprocess.Popen(argv, cwd=tmp_path, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        srv = Server(tmp_path, port, admin_port, proc, log_path)
        started.append(srv)
        # The admin listener comes up on its own thread, possibly after the main one.
        if wait and not (wait_port(port, timeout=30, proc=proc)
                         and wait_port(admin_port, timeout=30, proc=proc)):
            raise RuntimeError("velkora did not start:\n" + srv.output()[-4000:])
        return srv

    yield start
    creators = set()
    for srv in started:
        creators |= _session_pids(srv.proc.pid)
        if srv.proc.poll() is None:
            try:
                os.killpg(srv.proc.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            try:
                srv.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(srv.proc.pid, signal.SIGKILL)
                srv.proc.wait()
    _remove_segments(creators)


class Backend:
    def __init__(self, port, proc):
        self.port = port
        self.proc = proc

    def hits(self, path=None):
        """Number of requests the backend has seen (for a path, or all)."""
        q = "/__hits__" + (f"?path={path}" if path else "")
        _, _, body = http_request(self.port, "GET", q)
        return int(body)


@pytest.fixture
def backend():
    """A real HTTP backend process (tests/e2e/backend.py) on a free port."""
    port = free_port()
    proc = subprocess.Popen([sys.executable, BACKEND, str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    if not wait_port(port, timeout=15, proc=proc):
        proc.kill()
        raise RuntimeError("backend did not start")
    yield Backend(port, proc)
    proc.kill()
    proc.wait()


class ScriptedBackend:
    def __init__(self, port, proc):
        self.port = port
        self.proc = proc

    def stats(self):
        """{"connections": N, "requests": [{"conn", "method", "target", "dropped"}, ...], "closed": [conn]}"""
        import json
        return json.loads(http_request(self.port, "GET", "/__stats__")[2])

    def requests(self, target=None):
        return [r for r in self.stats()["requests"] if target is None or r["target"] == target]

    def wait_closed(self, conn, timeout=10):
        """Waits until backend connection `conn` has ended; False when it is still open."""
        deadline = time.time() + timeout
        while conn not in self.stats()["closed"]:
            if time.time() > deadline:
                return False
            time.sleep(0.02)
        return True

    def set_mode(self, reuse):
        http_request(self.port, "GET", f"/__mode__?reuse={reuse}")


@pytest.fixture
def scripted_backend():
    """A backend process that plays one scenario per path (tests/e2e/scripted_backend.py) and counts
    connections and requests."""
    port = free_port()
    proc = subprocess.Popen([sys.executable, SCRIPTED_BACKEND, str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    if not wait_port(port, timeout=15, proc=proc):
        proc.kill()
        raise RuntimeError("scripted backend did not start")
    yield ScriptedBackend(port, proc)
    proc.kill()
    proc.wait()


@pytest.fixture(scope="session")
def postgres(tmp_path_factory):
    """A started throwaway PostgreSQL (tests/e2e/dbservers.py), one per xdist worker: superuser
    `postgres` trusted over its socket; make password roles with create_role(name, password)."""
    from dbservers import PostgresServer
    srv = PostgresServer(str(tmp_path_factory.mktemp("postgres"))).start()
    yield srv
    srv.stop()


@pytest.fixture(scope="session")
def mariadb(tmp_path_factory):
    """A started throwaway MariaDB (tests/e2e/dbservers.py), one per xdist worker: root over its
    socket; make password users with create_user(name, password, db=...)."""
    from dbservers import MariaDbServer
    srv = MariaDbServer(str(tmp_path_factory.mktemp("mariadb"))).start()
    yield srv
    srv.stop()
