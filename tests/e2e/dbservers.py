"""Throwaway database servers for tests and benchmarks: PostgreSQL and MariaDB instances in a
temporary directory, owned by their unprivileged system users, on free loopback ports, stopped by
their PID and removed at the end. Independent of pytest:

    pg = PostgresServer(tmpdir).start()
    pg.create_role("app", "p w'\\d")
    pg.psql("CREATE TABLE t (id int)", db="postgres")
    ... pg.host, pg.port, pg.socket_dir, pg.conninfo("app", "p w'\\d") ...
    pg.stop()

    my = MariaDbServer(tmpdir).start()
    my.create_user("app", "secret", db="appdb")
    my.sql("SELECT 1", db="appdb")
    my.stop()

Readiness is waited for on the server's own answer (pg_isready, a protocol greeting on the socket)
within a deadline, never on a fixed sleep. stop(remove=False) keeps the data so that start() brings
the same server back (a restart mid-test); stop() removes everything.
"""
import atexit
import glob
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

try:
    from helpers import free_port
except ImportError:  # imported from outside tests/e2e
    import sys

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from helpers import free_port

START_TIMEOUT = 90  # initdb / mariadb-install-db and first start under a loaded 2-core CI machine
_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}


class DbServerError(RuntimeError):
    pass


def _run(cmd, *, input=None, env=None, check=True, timeout=START_TIMEOUT):
    full_env = dict(_ENV)
    if env:
        full_env.update(env)
    r = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=full_env, timeout=timeout)
    if check and r.returncode != 0:
        raise DbServerError(f"{' '.join(cmd)} failed ({r.returncode}):\n"
                            f"{r.stdout.decode(errors='replace')}{r.stderr.decode(errors='replace')}")
    return r


def _as_user(user, cmd):
    """Runs cmd as a system user without an intermediate process, so a Popen PID is the server's."""
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--"] + cmd


def _traversable_by_others(path):
    p = os.path.abspath(path)
    while True:
        if not os.stat(p).st_mode & stat.S_IXOTH:
            return False
        if p == "/":
            return True
        p = os.path.dirname(p)


def _instance_dir(base_dir, prefix, owner):
    """A fresh directory for one server, owned by its system user. pytest's temporary directories
    are 0700 root, which the server's user cannot enter: then the instance lives under /tmp."""
    parent = base_dir if base_dir and _traversable_by_others(base_dir) else None
    d = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(d, 0o700)
    pw = pwd.getpwnam(owner)
    os.chown(d, pw.pw_uid, pw.pw_gid)
    return d


def _short_socket_dir(prefix, owner):
    # Unix socket paths are capped at 107 bytes: keep the socket directory short and private.
    d = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    os.chmod(d, 0o700)
    pw = pwd.getpwnam(owner)
    os.chown(d, pw.pw_uid, pw.pw_gid)
    return d


def _chown_tree(path, owner):
    pw = pwd.getpwnam(owner)
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), pw.pw_uid, pw.pw_gid)
    os.chown(path, pw.pw_uid, pw.pw_gid)


def _stop_pid(proc, first_sig, timeout):
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(first_sig)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except ProcessLookupError:
        pass


def _tail(path, n=4000):
    try:
        with open(path, "rb") as f:
            return f.read()[-n:].decode(errors="replace")
    except OSError:
        return ""


def pg_quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def sql_quote_literal(value):
    """A standard SQL string literal (standard_conforming_strings: backslashes are plain)."""
    return "'" + value.replace("'", "''") + "'"


def conninfo_quote(value):
    """A libpq keyword/value connection-string value: quoted, with quote and backslash escaped."""
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


class PostgresServer:
    """A private PostgreSQL cluster. The superuser `postgres` is trusted over the socket (and over
    TCP from 127.0.0.1); each role made by create_role must log in with its password (scram)."""

    def __init__(self, base_dir=None, tcp_port=None, socket_only=False, max_connections=200):
        self.base_dir = base_dir
        self.socket_only = socket_only
        self.port = tcp_port or free_port()
        self.host = "127.0.0.1"
        self.max_connections = max_connections
        self.dir = None
        self.socket_dir = None
        self.proc = None
        self._roles = []
        self.bindir = self.find_bindir()

    @staticmethod
    def find_bindir():
        dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                      key=lambda d: int(d.split("/")[-2]) if d.split("/")[-2].isdigit() else 0)
        if not dirs or not os.path.exists(os.path.join(dirs[-1], "postgres")):
            raise DbServerError("PostgreSQL server is not installed (scripts/install-deps)")
        return dirs[-1]

    def tool(self, name):
        """Path of a PostgreSQL program (pgbench, pg_isready, psql …) of the running version."""
        return os.path.join(self.bindir, name)

    @property
    def data_dir(self):
        return os.path.join(self.dir, "data")

    @property
    def log_path(self):
        return os.path.join(self.dir, "postgres.log")

    def _hba_path(self):
        return os.path.join(self.data_dir, "pg_hba.conf")

    def _write_hba(self):
        lines = ["local all postgres trust", "host all postgres 127.0.0.1/32 trust"]
        for role in self._roles:
            q = pg_quote_ident(role)
            lines.append(f"local all {q} scram-sha-256")
            lines.append(f"host all {q} 127.0.0.1/32 scram-sha-256")
        # No catch-all line: any other role is refused.
        with open(self._hba_path(), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _init(self):
        self.dir = _instance_dir(self.base_dir, "pg-", "postgres")
        self.socket_dir = _short_socket_dir("vkpg", "postgres")
        _run(_as_user("postgres", [self.tool("initdb"), "-D", self.data_dir, "-U", "postgres",
                                   "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"]))
        listen = "" if self.socket_only else self.host
        with open(os.path.join(self.data_dir, "postgresql.conf"), "a") as f:
            f.write(f"\nlisten_addresses = '{listen}'\nport = {self.port}\n"
                    f"unix_socket_directories = '{self.socket_dir}'\n"
                    f"unix_socket_permissions = 0777\n"
                    f"max_connections = {self.max_connections}\n"
                    "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                    "password_encryption = 'scram-sha-256'\n")
        self._write_hba()

    def start(self, timeout=START_TIMEOUT):
        if self.proc is not None and self.proc.poll() is None:
            return self
        if self.dir is None:
            self._init()
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(_as_user("postgres", [self.tool("postgres"), "-D", self.data_dir]),
                                         stdout=log, stderr=subprocess.STDOUT, env=_ENV,
                                         start_new_session=True)
        finally:
            log.close()
        atexit.register(self.stop)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise DbServerError(f"postgres exited ({self.proc.returncode}):\n{_tail(self.log_path)}")
            r = _run([self.tool("pg_isready"), "-q", "-h", self.socket_dir, "-p", str(self.port),
                      "-U", "postgres", "-t", "1"], check=False)
            if r.returncode == 0:
                return self
            if time.monotonic() > deadline:
                log = _tail(self.log_path)
                self.stop()
                raise DbServerError(f"postgres not ready after {timeout}s:\n{log}")
            time.sleep(0.05)  # poll interval of the readiness loop, not a wait for an outcome

    def stop(self, remove=True):
        """Immediate shutdown by PID (SIGQUIT = pg_ctl stop -m immediate); remove=False keeps the
        data so that start() brings the same cluster back."""
        _stop_pid(self.proc, signal.SIGQUIT, 30)
        self.proc = None
        if remove:
            atexit.unregister(self.stop)
            for d in (self.dir, self.socket_dir):
                if d:
                    shutil.rmtree(d, ignore_errors=True)
            self.dir = self.socket_dir = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def env(self, user="postgres", password=None, db="postgres", tcp=None):
        """libpq environment for a client program (psql, pgbench): TCP unless socket_only."""
        use_tcp = (not self.socket_only) if tcp is None else tcp
        e = {"PGHOST": self.host if use_tcp else self.socket_dir, "PGPORT": str(self.port),
             "PGUSER": user, "PGDATABASE": db}
        if password is not None:
            e["PGPASSWORD"] = password
        return e

    def conninfo(self, user="postgres", password=None, db="postgres", tcp=None):
        use_tcp = (not self.socket_only) if tcp is None else tcp
        parts = {"host": self.host if use_tcp else self.socket_dir, "port": str(self.port),
                 "user": user, "dbname": db}
        if password is not None:
            parts["password"] = password
        return " ".join(f"{k}={conninfo_quote(v)}" for k, v in parts.items())

    def psql(self, sql, db="postgres", user="postgres", password=None, check=True):
        """Runs SQL (any number of statements, stopping at the first error) and returns the rows as
        text: one line per row, columns separated by '|'."""
        cmd = [self.tool("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
               "-h", self.socket_dir, "-p", str(self.port), "-U", user, "-d", db, "-f", "-"]
        env = {"PGPASSWORD": password} if password is not None else {"PGPASSWORD": ""}
        r = _run(cmd, input=sql.encode(), env=env, check=check)
        return r.stdout.decode() if check else r

    def create_role(self, name, password, superuser=False):
        """A login role that must give its password (scram), over the socket and TCP alike."""
        opts = "SUPERUSER" if superuser else "NOSUPERUSER"
        self.psql(f"CREATE ROLE {pg_quote_ident(name)} LOGIN {opts} PASSWORD {sql_quote_literal(password)}")
        self._roles.append(name)
        self._write_hba()
        self.psql("SELECT pg_reload_conf()")
        return name

    def create_database(self, name, owner="postgres"):
        self.psql(f"CREATE DATABASE {pg_quote_ident(name)} OWNER {pg_quote_ident(owner)}")
        return name


class MariaDbServer:
    """A private MariaDB server run as `mysql`, utf8mb4, on 127.0.0.1:port and a private socket.
    root@localhost logs in over the socket without a password."""

    def __init__(self, base_dir=None, port=None, max_connections=200):
        self.base_dir = base_dir
        self.port = port or free_port()
        self.host = "127.0.0.1"
        self.max_connections = max_connections
        self.dir = None
        self.socket_dir = None
        self.proc = None
        for b in ("mariadbd", "mariadb-install-db", "mariadb"):
            if not shutil.which(b, path=_ENV["PATH"]):
                raise DbServerError(f"{b} is not installed (scripts/install-deps)")

    @property
    def data_dir(self):
        return os.path.join(self.dir, "data")

    @property
    def socket_path(self):
        return os.path.join(self.socket_dir, "mysqld.sock")

    @property
    def log_path(self):
        return os.path.join(self.dir, "mariadb.log")

    def _init(self):
        self.dir = _instance_dir(self.base_dir, "my-", "mysql")
        self.socket_dir = _short_socket_dir("vkmy", "mysql")
        os.chmod(self.socket_dir, 0o755)  # clients of any user reach the socket; the data stay private
        _run(["mariadb-install-db", "--no-defaults", f"--datadir={self.data_dir}", "--user=mysql",
              "--auth-root-authentication-method=socket", "--skip-test-db",
              "--skip-name-resolve"])
        _chown_tree(self.dir, "mysql")

    def start(self, timeout=START_TIMEOUT):
        if self.proc is not None and self.proc.poll() is None:
            return self
        if self.dir is None:
            self._init()
        cmd = ["mariadbd", "--no-defaults", f"--datadir={self.data_dir}", f"--socket={self.socket_path}",
               f"--port={self.port}", "--bind-address=127.0.0.1", "--user=mysql",
               f"--pid-file={os.path.join(self.dir, 'mariadbd.pid')}",
               f"--log-error={self.log_path}", "--character-set-server=utf8mb4",
               "--collation-server=utf8mb4_unicode_ci", "--skip-name-resolve", "--skip-log-bin",
               f"--max-connections={self.max_connections}", "--innodb-buffer-pool-size=32M",
               "--innodb-log-file-size=16M", "--innodb-flush-log-at-trx-commit=0",
               "--performance-schema=OFF"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=_ENV, start_new_session=True)
        atexit.register(self.stop)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise DbServerError(f"mariadbd exited ({self.proc.returncode}):\n{_tail(self.log_path)}")
            if self._greets(self.socket_path, socket.AF_UNIX) and self._greets(("127.0.0.1", self.port)):
                return self
            if time.monotonic() > deadline:
                log = _tail(self.log_path)
                self.stop()
                raise DbServerError(f"mariadbd not ready after {timeout}s:\n{log}")
            time.sleep(0.05)  # poll interval of the readiness loop, not a wait for an outcome

    @staticmethod
    def _greets(addr, family=socket.AF_INET):
        """True once the server answers on addr: its handshake packet (protocol version 10), or an
        error packet (a host with no account of its own is refused at once, by a running server)."""
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(addr)
                head = s.recv(5)
                return len(head) == 5 and head[4] in (10, 0xFF)
        except OSError:
            return False

    def stop(self, remove=True):
        """SIGTERM by PID (SIGKILL after a deadline); remove=False keeps the data for a restart."""
        _stop_pid(self.proc, signal.SIGTERM, 30)
        self.proc = None
        if remove:
            atexit.unregister(self.stop)
            for d in (self.dir, self.socket_dir):
                if d:
                    shutil.rmtree(d, ignore_errors=True)
            self.dir = self.socket_dir = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def sql(self, sql, db=None, user="root", password=None, check=True):
        """Runs SQL (statements separated by ';') and returns the rows tab-separated, one per line."""
        cmd = ["mariadb", "--no-defaults", f"--socket={self.socket_path}", "-u", user, "-N", "-B",
               "--default-character-set=utf8mb4"]
        if db:
            cmd.append(db)
        env = {"MYSQL_PWD": password} if password is not None else None
        r = _run(cmd, input=sql.encode(), env=env, check=check)
        return r.stdout.decode() if check else r

    def create_user(self, name, password, db=None):
        """A user that logs in with its password from anywhere (socket and TCP), with every right on
        db (created when missing)."""
        u = sql_quote_literal(name)
        stmts = [f"CREATE USER {u}@'%' IDENTIFIED BY {sql_quote_literal(password)}",
                 f"CREATE USER {u}@'localhost' IDENTIFIED BY {sql_quote_literal(password)}"]
        if db:
            q = "`" + db.replace("`", "``") + "`"
            stmts.append(f"CREATE DATABASE IF NOT EXISTS {q} CHARACTER SET utf8mb4")
            stmts += [f"GRANT ALL ON {q}.* TO {u}@'%'", f"GRANT ALL ON {q}.* TO {u}@'localhost'"]
        # MariaDB's own SQL mode treats backslash as an escape in literals: turn that off first.
        self.sql("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES');\n"
                 + ";\n".join(stmts) + ";\n")
        return name

    def create_database(self, name):
        q = "`" + name.replace("`", "``") + "`"
        self.sql(f"CREATE DATABASE IF NOT EXISTS {q} CHARACTER SET utf8mb4")
        return name
