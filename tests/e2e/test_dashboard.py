"""The terminal dashboard in a real terminal: `velkora --tui` runs in a tmux pane (its own -L
socket, started and stopped here) beside a real server and backend; keys go in with send-keys and
the screen comes back with capture-pane."""
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

from conftest import BIN

PUSHED = {"/pushed/big": 3000, "/pushed/small": 10}
ITEMS = [{"id": 1, "name": "one"}, {"id": 2, "name": "two"}]


class Pane:
    """One tmux server with one pane running a plain shell."""

    def __init__(self, name):
        self.sock = name

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", *args], check=check,
                              capture_output=True, text=True)

    def start(self, cwd, cols=120, rows=40):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", "new-session", "-d", "-s", "t",
                        "-x", str(cols), "-y", str(rows), "-c", str(cwd), "bash --norc --noprofile"],
                       check=True, env=env)
        self.tmux("set-option", "-g", "status", "off")
        self.wait_for("#")  # the prompt

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def text(self, s):
        self.tmux("send-keys", "-t", "t", "-l", s)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").stdout

    def wait_for(self, pattern, timeout=10, absent=False):
        """Waits until the screen shows (or no longer shows) a text or a compiled regex."""
        deadline = time.time() + timeout
        while True:
            s = self.screen()
            found = pattern.search(s) if hasattr(pattern, "search") else pattern in s
            if bool(found) != absent:
                return s
            if time.time() > deadline:
                raise AssertionError(f"{'still' if absent else 'never'} shown: {pattern!r}\n{s}")
            time.sleep(0.1)

    def run_dashboard(self):
        self.text(f"{BIN} --tui; echo rc=$?")
        self.keys("Enter")
        self.wait_for(" Velkora v4.1.0 ")

    def close(self):
        path = self.tmux("display-message", "-p", "#{socket_path}", check=False).stdout.strip()
        self.tmux("kill-server", check=False)
        if path.endswith("/" + self.sock) and os.path.exists(path):
            os.unlink(path)  # kill-server leaves the socket file behind


@pytest.fixture
def pane(request):
    p = Pane(f"vkdash-{os.getpid()}-{abs(hash(request.node.nodeid)) % 100000}")
    yield p
    p.close()


@pytest.fixture
def dash_server(velkora, backend):
    """A server with a searchable collection (entries without expiry), an answer with a 1-second
    TTL (an expired entry) and pushed entries of known sizes."""
    def start(extra=None, push=True):
        conf = {
            "backend": f"127.0.0.1:{backend.port}",
            "cache_mode": "all",
            "searchable_index": "items",
            "searchable_items_file": "items.json",
        }
        conf.update(extra or {})
        srv = velkora(conf=conf, files={"items.json": json.dumps(ITEMS)})
        secret = conf.get("admin_secret", "").replace(" ", "")
        srv.hdr = {"X-Admin-Secret": secret} if secret else None
        if push:
            for key, size in PUSHED.items():
                doc = {"key": key, "data": "x" * size}
                assert srv.admin("POST", "/cache/json", body=json.dumps(doc), headers=srv.hdr)[0] == 200
            ttl_path = "/short?" + urllib.parse.urlencode({"hdr": "X-Cache-TTL: 1"})
            assert srv.get(ttl_path)[0] == 200
        return srv
    return start


def report_keys(srv):
    return [e["key"] for e in json.loads(srv.admin("GET", "/cache/report", headers=srv.hdr)[2])["entries"]]


def test_overview_shows_the_header_and_the_servers_figures(dash_server, pane):
    srv = dash_server()
    for _ in range(3):
        srv.get("/page?x=1")  # one miss, two hits
    srv.get("/other")
    stats = json.loads(srv.admin("GET", "/stats")[2])
    pane.start(srv.workdir, cols=120)
    pane.run_dashboard()
    s = pane.wait_for(f"Total Requests: {stats['total_requests']} ")
    header = s.splitlines()[0]
    assert "API: OK" in header and " OVERVIEW " in header
    assert header.rstrip().endswith("| [?]Help [Tab]Mode [q]Quit")
    assert f"Cache Hits:     {stats['cache_hits']} " in s
    assert f"Cache Misses:   {stats['cache_misses']} " in s
    assert f"Hit Rate:       {stats['hit_rate']:.1f}%" in s
    assert f"Cache Entries:  {stats['cache_entries']} " in s
    assert re.search(r"TRENDS \(last \d+s\)", s) and "RPS:" in s and "Cache:" in s
    # 3 hits of 5 requests: the hit-rate alert is raised below 50 % only.
    if stats["hit_rate"] < 50:
        assert "Cache hit rate low" in s
    # A burst of requests shows up as a rate on the RPS row, not as a running total.
    for _ in range(30):
        srv.get("/page?x=1")
    s = pane.wait_for(re.compile(r"RPS:\s+\S.*\s+([1-9]\d*)\s*│"), timeout=8)
    pane.keys("q")
    pane.wait_for("rc=0")


def test_narrow_screen_has_no_help_hint_and_help_box_opens(dash_server, pane):
    srv = dash_server(push=False)
    pane.start(srv.workdir, cols=90, rows=30)
    pane.run_dashboard()
    s = pane.wait_for("API: OK")
    assert "[?]Help" not in s
    pane.keys("?")
    s = pane.wait_for("KEYBOARD SHORTCUTS")
    for text in ["Navigation:", "Tab       Switch mode", "Arrows    Scroll/select", "d         Delete entry",
                 "c         Clear all cache", "q         Quit"]:
        assert text in s
    pane.keys("q")  # closes help, does not quit
    pane.wait_for("KEYBOARD SHORTCUTS", absent=True)
    assert "rc=" not in pane.screen()
    # A resize re-lays the windows: wider than 90 columns the hint appears, the box follows the edge.
    pane.tmux("resize-window", "-t", "t", "-x", "130", "-y", "30")
    s = pane.wait_for("| [?]Help [Tab]Mode [q]Quit")
    assert s.splitlines()[2].endswith("┐") and len(s.splitlines()[2]) == 130
    pane.keys("q")
    pane.wait_for("rc=0")


def test_each_tab_shows_its_lines(dash_server, pane, backend):
    srv = dash_server(push=False)
    pane.start(srv.workdir)
    pane.run_dashboard()
    pane.keys("Tab")
    s = pane.wait_for(" DEEP DIVE ")
    assert re.search(r"STATS\s+INDEXES\s+DDOS\s+NETWORK\s+CACHE\s+CONFIG", s.splitlines()[1])
    assert "TOTAL REQUESTS" in s and "HIT RATE" in s and " STATISTICS " in s
    # Full-text search may not be built: its list then answers 404 and the tab says so, online.
    pane.keys("2")
    s = pane.wait_for(" INDEXES ")
    ft = srv.admin("GET", "/ft/index/list")
    if ft[0] != 200 or not json.loads(ft[2]).get("indexes"):
        assert "No indexes found or server offline" in s
    assert "API: OK" in s
    pane.keys("3")
    s = pane.wait_for("Status:          DISABLED")
    assert "Tracked IPs:" in s and "Blacklisted:" in s
    pane.keys("4")
    s = pane.wait_for(re.compile(r"Open Files:\s+\d+ / \d+"))
    assert re.search(r"RAM Used:\s+\d+ / \d+ MB", s) and re.search(r"Uptime:\s+\d+d \d+h \d+m", s)
    pane.keys("6")
    s = pane.wait_for(f"Port:         {srv.port}")
    assert f"Backend:      127.0.0.1:{backend.port}" in s
    assert re.search(rf"127\.0\.0\.1:{backend.port}\s+w=1\s+UP\s+active 0\s+idle \d+\s+failures 0", s), s
    assert "SHM Size:     16 MB" in s and "Max Entries:  1000" in s
    pane.keys("Left")  # wraps back to CACHE
    pane.wait_for("[D]elete [C]lear [/]Search")
    pane.keys("Tab")
    s = pane.wait_for(" LIVE TAIL ")
    assert "Admin API online" in s
    pane.keys("q")
    pane.wait_for("rc=0")


def cache_rows(screen):
    """(position, key, size, ttl) of each listed cache row."""
    rows = []
    for line in screen.splitlines():
        m = re.match(r"^│\s+(\d+) (.{30}) +(\d+) (\S+)", line)
        if m:
            rows.append((int(m.group(1)), m.group(2).rstrip(), int(m.group(3)), m.group(4)))
    return rows


def test_cache_tab_lists_sorts_filters_and_searches(dash_server, pane):
    srv = dash_server()
    time.sleep(1.5)  # the 1-second entry expires
    pane.start(srv.workdir)
    pane.run_dashboard()
    pane.keys("Tab", "5")
    s = pane.wait_for("EXPIRED")
    rows = {r[1]: r for r in cache_rows(s)}
    assert rows["items:1"][3] == "INF" and rows["items:2"][3] == "INF"
    assert rows["/pushed/big"][2] == 3000 and re.fullmatch(r"3[56]\d\ds", rows["/pushed/big"][3])
    assert rows["/pushed/small"][2] == 10
    assert [k for k in rows if rows[k][3] == "EXPIRED"] == ["/short?hdr=X-Cache-TTL: 1"]
    assert [r[1] for r in cache_rows(s)] == sorted(rows)  # by key, byte order
    assert re.search(r"Entries: 5/\d+  Usage: [\d.]+%  Health: healthy", s)

    pane.keys("s")
    s = pane.wait_for("Sort:[s]SIZE")
    sizes = [r[2] for r in cache_rows(s)]
    assert sizes == sorted(sizes, reverse=True) and sizes[0] == 3000
    pane.keys("s")
    s = pane.wait_for("Sort:[s]TTL")
    assert [r[3] for r in cache_rows(s)][:2] == ["INF", "INF"]

    pane.keys("f")
    s = pane.wait_for("Filter:[f]EXPIRED")
    assert [r[3] for r in cache_rows(s)] == ["EXPIRED"]
    pane.keys("f")
    s = pane.wait_for("Filter:[f]ACTIVE")
    assert len(cache_rows(s)) == 4 and "EXPIRED" not in [r[3] for r in cache_rows(s)]
    pane.keys("f")
    pane.wait_for("Filter:[f]ALL")

    pane.keys("/")
    pane.text("push")
    s = pane.wait_for("Search: push_")
    pane.keys("Enter")
    s = pane.wait_for("Filter: 'push'")
    assert sorted(r[1] for r in cache_rows(s)) == ["/pushed/big", "/pushed/small"]
    pane.keys("q")
    pane.wait_for("rc=0")


def test_delete_confirms_the_key_and_clear_empties_the_cache(dash_server, pane):
    srv = dash_server()
    odd = '/odd?q="a"&p=%41#frag'
    doc = {"key": odd, "data": "z" * 7}
    assert srv.admin("POST", "/cache/json", body=json.dumps(doc))[0] == 200
    assert srv.admin("POST", "/cache/json", body=json.dumps({"key": "/has space", "data": "y"}))[0] == 200
    long_key = "/long/" + "k" * 216  # 222 characters: the longest key the cache keeps unhashed
    assert srv.admin("POST", "/cache/json", body=json.dumps({"key": long_key, "data": "w"}))[0] == 200
    pane.start(srv.workdir, rows=40)
    pane.run_dashboard()
    pane.keys("Tab", "5")
    s = pane.wait_for("/pushed/small")
    keys = [r[1] for r in cache_rows(s)]
    # By key: "/has space" first, then "/long/...", "/odd...", "/pushed/big", ...
    assert keys[0] == "/has space"

    # Another key than "y" closes the box and deletes nothing.
    pane.keys("Down", "Down")
    pane.keys("d")
    s = pane.wait_for("Delete key: " + odd + " ?")
    pane.keys("n")
    pane.wait_for("CONFIRM", absent=True)
    assert odd in report_keys(srv)

    # The confirmed key is deleted exactly, with its quotes, "%" and "#".
    pane.keys("d")
    pane.wait_for("Delete key: " + odd + " ?")
    pane.keys("y")
    pane.wait_for("CONFIRM", absent=True)
    deadline = time.time() + 5
    while odd in report_keys(srv) and time.time() < deadline:
        time.sleep(0.1)
    assert odd not in report_keys(srv)
    assert "/pushed/big" in report_keys(srv)

    # A long key goes through whole.
    pane.keys("Up")
    pane.keys("d")
    pane.wait_for("Delete key: /long/kkk")
    pane.keys("y")
    pane.wait_for("CONFIRM", absent=True)
    deadline = time.time() + 5
    while long_key in report_keys(srv) and time.time() < deadline:
        time.sleep(0.1)
    assert long_key not in report_keys(srv)

    # A key with a blank reaches the server percent-encoded and names itself.
    pane.keys("Up", "Up", "Up")
    pane.keys("d")
    pane.wait_for("Delete key: /has space ?")
    pane.keys("y")
    pane.keys("Tab")
    s = pane.wait_for(" LIVE TAIL ")
    s = pane.wait_for("[CACHE ]  Deleted: /has space")
    assert "[CACHE ]  Deleted: " + odd in s
    assert "[CACHE ]  Deleted: " + long_key[:40] in s
    assert "/has space" not in report_keys(srv)
    assert "/pushed/big" in report_keys(srv)

    # The entry goes away while the box is open: the failure is reported as one.
    pane.keys("Tab", "Tab")
    pane.wait_for("[D]elete [C]lear")
    pane.keys("Down", "d")
    pane.wait_for("Delete key: /pushed/small ?")
    assert srv.admin("DELETE", "/cache?key=/pushed/small")[0] == 200
    time.sleep(1.2)  # a poll re-fills the listing under the open box
    pane.keys("y")
    pane.keys("Tab")
    pane.wait_for("[CACHE ]  Delete failed: /pushed/small (HTTP 404)")
    pane.keys("Tab")
    pane.keys("Tab", "c")
    pane.wait_for("Clear ALL cache entries? Cannot be undone!")
    pane.keys("y")
    pane.wait_for("Entries: 0/")
    assert report_keys(srv) == []
    pane.keys("Tab")
    s = pane.wait_for("Cleared all cache")
    pane.keys("q")
    pane.wait_for("rc=0")


def test_stopped_server_shows_offline(dash_server, pane):
    srv = dash_server(push=False)
    pane.start(srv.workdir)
    pane.run_dashboard()
    pane.wait_for("API: OK")
    srv.stop()
    s = pane.wait_for("API: X")
    assert "Admin API OFFLINE" in pane.wait_for("Admin API OFFLINE")
    pane.keys("q")
    pane.wait_for("rc=0")


def test_configured_secret_is_sent_whole(dash_server, pane):
    # 200 characters with a blank inside: the admin server removes blanks, and so must the client.
    secret = "s" * 100 + " " + "t" * 100
    srv = dash_server(extra={"admin_secret": secret}, push=False)
    assert srv.admin("GET", "/stats")[0] == 401
    pane.start(srv.workdir)
    pane.run_dashboard()
    pane.wait_for("API: OK")
    pane.keys("q")
    pane.wait_for("rc=0")


def test_refused_access_and_dead_ports_are_shown_not_ok(dash_server, pane, tmp_path_factory):
    srv = dash_server(extra={"admin_secret": "right"}, push=False)
    other = tmp_path_factory.mktemp("client")
    # CR LF line ends and a wrong secret: every request is refused with 401.
    (other / "velkora.conf").write_bytes(f"admin_port = {srv.admin_port}\r\nadmin_secret = wrong\r\n".encode())
    pane.start(other)
    pane.run_dashboard()
    s = pane.wait_for("Admin API refused access (HTTP 401)")
    assert "API: X" in s and "API: OK" not in s
    pane.keys("q")
    pane.wait_for("rc=0")

    # A port that accepts but never answers: each poll times out, the dashboard still quits.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    try:
        (other / "velkora.conf").write_text(f"admin_port = {silent.getsockname()[1]}\n")
        pane.text("clear")
        pane.keys("Enter")
        pane.wait_for("rc=0", absent=True)
        pane.run_dashboard()
        pane.wait_for("API: X", timeout=15)
        pane.keys("q")
        pane.wait_for("rc=0", timeout=10)
    finally:
        silent.close()


@pytest.mark.parametrize("how", ["q", "C-c", "SIGTERM"])
def test_quitting_restores_the_terminal(dash_server, pane, how):
    srv = dash_server(push=False)
    pane.start(srv.workdir)
    pane.run_dashboard()
    pane.wait_for("API: OK")
    if how == "SIGTERM":
        # The dashboard is the only child of this pane's shell.
        shell = pane.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").stdout.strip()
        pid = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout.split()
        assert len(pid) == 1
        os.kill(int(pid[0]), signal.SIGTERM)
    else:
        pane.keys(how)
    pane.wait_for("rc=0")
    # The shell echoes typed text again: echo and line mode are back.
    pane.text("echo typed-$((40+2))")
    pane.keys("Enter")
    s = pane.wait_for("typed-42\n")
    assert "echo typed-$((40+2))" in s
