"""Driver of bench/graph_bench.sh: generates the graph, loads it into Velkora (POST /graph/import),
python3-igraph and a throwaway PostgreSQL, runs the same queries on each, compares the answers and
prints medians (of per-run medians) and ratios.

Equal work: the Python client talks to Velkora over one kept-alive connection, as psycopg2 does to
PostgreSQL (one connection, Unix socket), and both return the same payload (the node's properties,
the edge lists, the counts); PostgreSQL has its indexes (unique on id, (src, eid), (dst, eid), and a
GIN index for the filter shape, reported beside). Runs are interleaved (Velkora, igraph, PostgreSQL
in each run) and the figures are medians of the per-run medians; the load average is printed
before and after. wrk (keep-alive, one connection; and connection per request) gives Velkora's
own latency with a C client, the server confined to CPUs 0-1 and wrk on 2-7."""
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from dbservers import PostgresServer  # noqa: E402
from helpers import free_port, wait_port  # noqa: E402

N, E = 100_000, 1_000_000
TYPES, RELS = ["user", "page", "group", "event"], ["follows", "likes", "member", "attends"]
SAMPLES = 200


def generate():
    rng = random.Random(42)
    nodes = [{"id": f"u{i}", "type": TYPES[i % 4], "city": f"city{rng.randrange(50)}", "age": 18 + rng.randrange(60),
              "score": rng.randrange(100000) / 1000} for i in range(N)]
    edges, targets = [], []
    for e in range(E):
        src = rng.randrange(N)
        dst = rng.randrange(N) if e % 2 == 0 or not targets else targets[rng.randrange(len(targets))]
        targets.append(dst)
        edges.append((src, dst, RELS[e % 4]))
    return nodes, edges


def http(port, method, path, body=b""):
    s = socket.create_connection(("127.0.0.1", port))
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    chunks = []
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        chunks.append(b)
    s.close()
    raw = b"".join(chunks)
    return raw.split(b"\r\n\r\n", 1)[1]


class KeptConnection:
    """One HTTP/1.1 connection kept alive: answers framed by Content-Length."""

    def __init__(self, port):
        self.port = port
        self.s = None

    def get(self, path):
        if self.s is None:
            self.s = socket.create_connection(("127.0.0.1", self.port))
            self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.buf = b""
        self.s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        while b"\r\n\r\n" not in self.buf:
            got = self.s.recv(1 << 16)
            if not got:
                raise ConnectionError("the server closed the kept connection (keepalive_timeout 0?)")
            self.buf += got
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            rest += self.s.recv(1 << 16)
        self.buf = rest[length:]
        if b"connection: close" in head.lower():
            self.s.close()
            self.s = None
        return rest[:length]


SERVER_CPUS, WRK_CPUS = "0,1", "2-7"
WRK_SECONDS = os.environ.get("GRAPH_BENCH_WRK_SECONDS", "4")
WRK_REQUESTS = {
    "lookup": 'return wrk.format("GET", "/api/graph/node?id=u" .. math.random(0, 99999))',
    "out100": 'return wrk.format("GET", "/api/graph/edges?id=u" .. math.random(0, 99999))',
    "bfs2": 'return wrk.format("GET", "/api/graph/neighborhood?depth=2&limit=1&id=u" .. math.random(0, 99999))',
    "bfs3": 'return wrk.format("GET", "/api/graph/neighborhood?depth=3&limit=1&id=u" .. math.random(0, 99999))',
    "sp": 'return wrk.format("GET", "/api/graph/path?max_depth=6&from=u" .. math.random(0, 99999) .. "&to=u" .. '
          'math.random(0, 99999))',
    "filter": 'return wrk.format("GET", "/api/graph/query?type=user&filter=city:city7&limit=20&offset=40")',
    "catch_all": 'return wrk.format("GET", "/api/nothing?x=" .. math.random(0, 99999))',
}


def wrk_p50(port, shape, work, keep_alive=False):
    """Median latency (s) of one wrk run: one connection, kept or a new one per request."""
    script = os.path.join(work, f"{shape}.lua")
    with open(script, "w") as f:
        f.write("math.randomseed(7)\nrequest = function()\n  " + WRK_REQUESTS[shape] + "\nend\n")
    close = [] if keep_alive else ["-H", "Connection: close"]
    out = subprocess.run(["taskset", "-c", WRK_CPUS, "wrk", "-t1", "-c1", f"-d{WRK_SECONDS}s", "--latency"] + close +
                         ["-s", script, f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=120).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "50%":
            v = parts[1]
            for unit, scale in (("us", 1e-6), ("ms", 1e-3), ("s", 1.0)):
                if v.endswith(unit):
                    return float(v[: -len(unit)]) * scale
    raise RuntimeError("no latency in wrk output:\n" + out)


def timed(fn, args):
    out = []
    for a in args:
        t = time.perf_counter()
        fn(a)
        out.append(time.perf_counter() - t)
    return statistics.median(out), sorted(out)[int(len(out) * 0.95) - 1]


def main():
    binary, runs = sys.argv[1], int(sys.argv[2])
    nodes, edges = generate()
    doc = json.dumps({"nodes": nodes, "edges": [{"from": f"u{a}", "to": f"u{b}", "relation": r}
                                                for a, b, r in edges]}, separators=(",", ":")).encode()
    print("load average before: " + open("/proc/loadavg").read().strip())
    rng = random.Random(7)
    ids = [rng.randrange(N) for _ in range(SAMPLES)]
    pairs = [(rng.randrange(N), rng.randrange(N)) for _ in range(SAMPLES)]
    work = tempfile.mkdtemp(prefix="vk-graph-bench.")
    port, admin = free_port(), free_port()
    with open(os.path.join(work, "velkora.conf"), "w") as f:
        f.write(f"port = {port}\nadmin_port = {admin}\nshm_key = {0x56000000 + port}\nshm_size_mb = 64\n"
                f"graph_enabled = 1\ngraph_max_nodes = {N}\ngraph_max_edges = {E}\ngraph_data_pool_mb = 64\n"
                f"graph_shm_key = {0x5B000000 + port}\nddos_enabled = 0\nft_enabled = 0\nac_enabled = 0\n"
                f"analytics_enabled = 0\ncpu_cores = 4\nclient_timeout_ms = 60000\nkeepalive_timeout = 30\n")
    log = open(os.path.join(work, "stdout"), "wb")
    proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, binary, "--no-watchdog", "-c", "velkora.conf"], cwd=work,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    pg = PostgresServer(socket_only=True)
    results = {}
    try:
        if not (wait_port(port, 60, proc) and wait_port(admin, 60, proc)):
            raise RuntimeError("velkora did not start:\n" + open(os.path.join(work, "stdout"), errors="replace").read()[-3000:])
        import igraph
        import psycopg2
        pg.start()
        conn = psycopg2.connect(host=pg.socket_dir, port=pg.port, user="postgres", dbname="postgres")
        conn.autocommit = True
        cur = conn.cursor()

        loads = {"velkora": [], "igraph": [], "pg": []}
        for _ in range(runs):
            t = time.perf_counter()
            assert http(admin, "POST", "/__cv_admin__/graph/import", doc) == b'{"status":"ok"}'
            loads["velkora"].append(time.perf_counter() - t)
            t = time.perf_counter()
            g = igraph.Graph(n=N, edges=[(a, b) for a, b, _ in edges], directed=True)
            g.es["rel"] = [r for _, _, r in edges]
            g.vs["props"] = [json.dumps(n) for n in nodes]
            loads["igraph"].append(time.perf_counter() - t)
            t = time.perf_counter()
            cur.execute("DROP TABLE IF EXISTS nodes, edges")
            cur.execute("CREATE TABLE nodes(idx int, id text, props jsonb)")
            cur.execute("CREATE TABLE edges(eid int, src int, dst int, rel text)")
            import io
            cur.copy_expert("COPY nodes FROM STDIN", io.StringIO(
                "".join(f"{i}\tu{i}\t{json.dumps(n)}\n" for i, n in enumerate(nodes))))
            cur.copy_expert("COPY edges FROM STDIN", io.StringIO(
                "".join(f"{e}\t{a}\t{b}\t{r}\n" for e, (a, b, r) in enumerate(edges))))
            cur.execute("CREATE UNIQUE INDEX ON nodes(id); CREATE UNIQUE INDEX ON nodes(idx); "
                        "CREATE INDEX ON edges(src, eid); CREATE INDEX ON edges(dst, eid); ANALYZE")
            loads["pg"].append(time.perf_counter() - t)
        results["load"] = {k: (statistics.median(v), max(v)) for k, v in loads.items()}

        kept = KeptConnection(port)
        def v_lookup(i): return json.loads(kept.get(f"/api/graph/node?id=u{i}"))["properties"]
        def i_lookup(i): return json.loads(g.vs[i]["props"])
        def p_lookup(i):
            cur.execute("SELECT props FROM nodes WHERE id = %s", (f"u{i}",))
            return cur.fetchone()[0]
        def v_out(i):
            return [(e["to"], e["relation"]) for e in json.loads(kept.get(f"/api/graph/edges?id=u{i}"))["edges"]]
        def i_out(i): return [(f"u{g.es[e].target}", g.es[e]["rel"]) for e in sorted(g.incident(i, mode="out"), reverse=True)[:100]]
        def p_out(i):
            cur.execute("SELECT dst, rel FROM edges WHERE src = %s ORDER BY eid DESC LIMIT 100", (i,))
            return [(f"u{d}", r) for d, r in cur.fetchall()]
        def v_bfs(d): return lambda i: json.loads(kept.get(f"/api/graph/neighborhood?id=u{i}&depth={d}&limit=1"))["total"]
        def i_bfs(d): return lambda i: len(g.neighborhood(i, order=d, mode="out")) - 1
        def p_bfs(d):
            def f(i):
                cur.execute("WITH RECURSIVE r(n, d) AS (SELECT %s, 0 UNION SELECT e.dst, r.d + 1 FROM r JOIN edges e "
                            "ON e.src = r.n WHERE r.d < %s) SELECT count(DISTINCT n) - 1 FROM r", (i, d))
                return cur.fetchone()[0]
            return f
        def v_sp(p): return json.loads(kept.get(f"/api/graph/path?from=u{p[0]}&to=u{p[1]}&max_depth=6"))["length"]
        def i_sp(p):
            path = g.get_shortest_paths(p[0], to=p[1], mode="out", output="vpath")[0]
            return len(path) - 1 if path and len(path) - 1 <= 6 else (0 if p[0] == p[1] else -1)
        def p_sp(p):
            if p[0] == p[1]:
                return 0
            cur.execute("WITH RECURSIVE r(n, d) AS (SELECT %s, 0 UNION SELECT e.dst, r.d + 1 FROM r JOIN edges e "
                        "ON e.src = r.n WHERE r.d < 6 AND r.n <> %s) SELECT min(d) FROM r WHERE n = %s",
                        (p[0], p[1], p[1]))
            v = cur.fetchone()[0]
            return -1 if v is None else v
        fq = "type=user&filter=city:city7&limit=20&offset=40"
        def v_filter(_): return [r["id"] for r in json.loads(kept.get("/api/graph/query?" + fq))["results"]]
        def p_filter(_):
            cur.execute("SELECT idx FROM nodes WHERE props @> '{\"type\":\"user\",\"city\":\"city7\"}' ORDER BY idx "
                        "LIMIT 20 OFFSET 40")
            return [f"node_{r[0]}" for r in cur.fetchall()]
        def i_filter(_):
            return [f"node_{v.index}" for v in g.vs.select(lambda v: '"type": "user"' in v["props"] and
                                                            '"city": "city7"' in v["props"])][40:60]
        def catch_all(_): return kept.get("/api/nothing?x=1")

        shapes = [("lookup", v_lookup, i_lookup, p_lookup, ids),
                  ("out100", v_out, i_out, p_out, ids),
                  ("bfs2", v_bfs(2), i_bfs(2), p_bfs(2), ids),
                  ("bfs3", v_bfs(3), i_bfs(3), p_bfs(3), ids[:50]),
                  ("sp", v_sp, i_sp, p_sp, pairs[:30], pairs[:8]),
                  ("filter", v_filter, i_filter, p_filter, range(20))]
        for name, fv, fi, fp, args, *pg_args in shapes:
            pg_args = pg_args[0] if pg_args else args
            for a in list(pg_args)[:20]:  # answers compared
                want = fv(a)
                if fi(a) != want or fp(a) != want:
                    print(f"MISMATCH {name} {a}: velkora={want} igraph={fi(a)} pg={fp(a)}", file=sys.stderr)
                    break
            runs_v, runs_i, runs_p = [], [], []
            for _ in range(runs):
                runs_v.append(timed(fv, args))
                runs_i.append(timed(fi, args))
                runs_p.append(timed(fp, pg_args))
            med = lambda rs: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs))
            results[name] = {"velkora": med(runs_v), "igraph": med(runs_i), "pg": med(runs_p)}
        cur.execute("CREATE INDEX ON nodes USING gin (props jsonb_path_ops)")
        results["filter"]["pg_gin"] = med([timed(p_filter, range(20)) for _ in range(runs)])
        results["catch_all"] = {"velkora": med([timed(catch_all, range(200)) for _ in range(runs)])}
        for name in WRK_REQUESTS:
            results[name]["wrk"] = statistics.median(wrk_p50(port, name, work) for _ in range(runs))
            results[name]["wrk_keep"] = statistics.median(wrk_p50(port, name, work, True) for _ in range(runs))
    finally:
        pg.stop()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
        shutil.rmtree(work, ignore_errors=True)
    print("load average after: " + open("/proc/loadavg").read().strip())
    print("py = Python client, one kept connection to each side; ratio = Velkora / PostgreSQL (py against py)")
    print(f"{'shape':10} {'wrk close':>10} {'wrk keep':>10} {'py p50':>10} {'py p95':>9} {'igraph p50':>11} "
          f"{'pg p50':>10} {'vk/pg':>8} {'igraph/py':>10}")
    for name, r in results.items():
        v = r["velkora"][0]
        w, wk = r.get("wrk", v), r.get("wrk_keep", v)
        line = f"{name:10} {w * 1e3:8.3f}ms {wk * 1e3:8.3f}ms {v * 1e3:8.3f}ms {r['velkora'][1] * 1e3:7.3f}ms"
        if "igraph" in r:
            line += f" {r['igraph'][0] * 1e3:9.3f}ms {r['pg'][0] * 1e3:8.3f}ms {v / r['pg'][0]:8.2f} {r['igraph'][0] / v:10.2f}"
        if "pg_gin" in r:
            line += f"  (pg with GIN {r['pg_gin'][0] * 1e3:.3f}ms)"
        print(line)


if __name__ == "__main__":
    main()
