#!/usr/bin/env bash
# Document store against SQLite 3 JSON1, one command, loopback only, one client thread:
#
#   bench/docstore_bench.sh                   # build/velkora, corpus from the apt lists (or generated)
#   VELKORA_BIN=build-x/velkora RUNS=40 bench/docstore_bench.sh
#
# The same corpus goes into Velkora (a start-up JSON-lines collection "pkgs") and into SQLite (one
# TEXT column, rowid = id). Equal work on both sides: each answer carries the page's documents and
# the total, and the client parses both; Velkora is reached over one kept-alive connection, SQLite in
# process from the same Python. Shapes (answers compared: page ids, totals, group values within 1e-9):
#   (a) q=TERM page 1 + total        vs LIKE '%term%' ORDER BY rowid LIMIT 20 + count(*);
#   (b) filter size>=1000, section=libs, sort size desc, page 3 + total
#                                     vs json_extract WHERE … ORDER BY … DESC LIMIT 20 OFFSET 40 + count(*),
#                                       without indexes, then with SQLite's expression index on
#                                       (section, size) and Velkora's secondary indexes on section, size;
#   (c) group by section: count, sum, avg, min, max of size, 50 groups by sum descending;
#   (d) /api/v1/path/pkgs/ID          vs json_extract(doc,'$.id') = ? with an index, rowid lookup and the
#                                       /api/ catch-all of the same server as floors.
# Every timed search carries a distinct dummy parameter (a cache miss); cached answers are timed
# separately. Each shape runs 3 interleaved rounds of RUNS requests per side; figures are medians of
# the rounds' medians (p50, p95), with the load average before and after. With build/bench/
# docstore_bench (configure with -DVK_BENCH=ON) the in-process engine figures follow (the indexed
# filter+sort shape beside the scan); with wrk, requests per second of a cached search and a path
# lookup against the catch-all (connection per request, server on 2 CPUs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"
bench_require /usr/bin/python3 taskset

BIN=${VELKORA_BIN:-$root/build/velkora}
RUNS=${RUNS:-30}
SEARCH_BENCH=${SEARCH_BENCH:-$root/../shared/search-bench}
corpus_dir=${VK_DOCSTORE_CORPUS_DIR:-$BENCH_TMP/corpus}
mkdir -p "$corpus_dir"

if [[ ! -s $corpus_dir/corpus.jsonl ]]; then
  if [[ -x $SEARCH_BENCH/make_corpus.py ]] && ls /var/lib/apt/lists/*Translation-en* >/dev/null 2>&1; then
    echo "building the corpus from the apt lists ..." >&2
    /usr/bin/python3 "$SEARCH_BENCH/make_corpus.py" "$corpus_dir" >/dev/null
  else
    echo "apt lists missing: a generated corpus of the same shape stands in" >&2
    /usr/bin/python3 - "$corpus_dir" <<'PY'
import json, random, sys
rng = random.Random(20240601)
words = [f"w{i}" for i in range(5000)] + ["library", "python", "gnome", "kernel", "font", "perl", "server"]
sections = ["libs", "utils", "devel", "games", "net", "python", "doc", "admin", "x11", "sound"] + [f"s{i}" for i in range(30)]
with open(sys.argv[1] + "/corpus.jsonl", "w") as f:
    for i in range(1, 64001):
        desc = " ".join(rng.choice(words) for _ in range(rng.randint(20, 120)))
        d = {"id": i, "name": f"pkg{i}", "section": rng.choice(sections), "description": desc,
             "size": rng.randint(0, 200000), "priority": "optional"}
        f.write(json.dumps(d) + "\n")
PY
  fi
fi

bench_cpus_split
dir=$BENCH_TMP/vk
mkdir -p "$dir"
cp "$corpus_dir/corpus.jsonl" "$dir/pkgs.jsonl"
bench_velkora_start "$BIN" "$dir" "shm_size_mb = 256
shm_key = $((0x56100000 + RANDOM))
searchable_index = pkgs
searchable_pkgs_file = pkgs.jsonl
searchable_pkgs_type = jsonl
keepalive_timeout = 30"
grep -E "JP_INDEX|searchable" "$dir/stdout" >&2 || true

vk_admin=$(awk '/^admin_port/{print $3}' "$dir/velkora.conf")
echo "== Velkora $(basename "$BIN") vs SQLite JSON1 ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)) =="
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 -u - "$vk_port" "$corpus_dir/corpus.jsonl" "$RUNS" "$BENCH_TMP/sqlite.db" "$vk_admin" <<'PY'
import json, math, socket, sqlite3, statistics, sys, time, urllib.parse

port, corpus, runs, dbpath, admin = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
ROUNDS = 3  # interleaved: every side once per round; figures are medians of the rounds' medians
lines = open(corpus, encoding="utf-8").read().splitlines()
docs = [json.loads(l) for l in lines]


class Kept:
    """One kept-alive HTTP/1.1 connection (answers framed by Content-Length)."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def get(self, target, method="GET", body=b""):
        head = "%s %s HTTP/1.1\r\nHost: b\r\n" % (method, target)
        if body:
            head += "Content-Length: %d\r\n" % len(body)
        self.s.sendall(head.encode() + b"\r\n" + body)
        while b"\r\n\r\n" not in self.buf:
            got = self.s.recv(262144)
            if not got:
                raise ConnectionError("the server closed the kept connection (keepalive_timeout 0?)")
            self.buf += got
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        n = 0
        for l in head.split(b"\r\n")[1:]:
            k, _, v = l.partition(b":")
            if k.strip().lower() == b"content-length":
                n = int(v)
        while len(rest) < n:
            rest += self.s.recv(262144)
        self.buf = rest[n:]
        return head, rest[:n]


kept = Kept(port)


def http(target):
    return kept.get(target)


def timed(fn, n):
    lat, out = [], None
    for i in range(3):
        fn(-1 - i)
    for i in range(n):
        t0 = time.perf_counter()
        out = fn(i)
        lat.append(time.perf_counter() - t0)
    lat.sort()
    return lat[len(lat) // 2], lat[min(len(lat) - 1, int(math.ceil(0.95 * len(lat))) - 1)], out


def interleaved(sides, n):
    """sides: name -> fn. ROUNDS rounds, each side once per round; (median p50, median p95, last answer)."""
    got = {k: [] for k in sides}
    for _ in range(ROUNDS):
        for k, fn in sides.items():
            got[k].append(timed(fn, n))
    return {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v), v[-1][2])
            for k, v in got.items()}


def fmt(s):
    return "%8.1f us" % (s * 1e6) if s < 1e-3 else "%8.2f ms" % (s * 1e3)


def row(name, r, note=""):
    print("  %-46s median %s   p95 %s  %s" % (name, fmt(r[0]), fmt(r[1]), note))


con = sqlite3.connect(dbpath)
con.execute("PRAGMA mmap_size=1073741824")
con.execute("CREATE TABLE docs(doc TEXT NOT NULL)")
con.executemany("INSERT INTO docs(rowid, doc) VALUES (?, ?)", ((d["id"], l) for d, l in zip(docs, lines)))
con.commit()
cur = con.cursor()
mismatch = []
print("Velkora over one kept-alive connection (Python client); SQLite in process (same Python). Both sides")
print("return the page's documents and the total, and both answers are parsed; %d rounds interleaved." % ROUNDS)

# (a) term page 1 + total
terms = []
try:
    for l in open(corpus.rsplit("/", 1)[0] + "/queries.txt"):
        w = l.strip()
        if " " not in w and len(w) >= 3 and w.isalnum() and w.isascii():
            terms.append(w)
except OSError:
    pass
terms = (terms or ["library", "python", "gnome", "kernel", "font", "perl", "server"])[:max(runs, 8)]
nonce = [0]


def vk_term(i):
    t = terms[i % len(terms)]
    nonce[0] += 1
    a = json.loads(http("/api/v1/search/pkgs?q=%s&nocache=%d" % (urllib.parse.quote(t), nonce[0]))[1])
    return t, [r["id"] for r in a["results"]], a["total"]


def sql_term(i, table="docs"):
    t = terms[i % len(terms)]
    rows = cur.execute("SELECT doc FROM %s WHERE doc LIKE ? ORDER BY rowid LIMIT 20" % table, ("%" + t + "%",)).fetchall()
    total = cur.execute("SELECT count(*) FROM %s WHERE doc LIKE ?" % table, ("%" + t + "%",)).fetchone()[0]
    return t, [json.loads(r[0])["id"] for r in rows], total


print("(a) term page 1 + total, %d terms" % len(terms))
ra = interleaved({"vk": vk_term, "sql": sql_term}, runs)
row("velkora HTTP kept-alive", ra["vk"]); row("sqlite LIKE, no index", ra["sql"])
for i in range(len(terms)):
    a, b = vk_term(i), sql_term(i)
    if a != b:
        mismatch.append(("a", a[0], a[2], b[2]))

# (b) filter + sort + page 3 (equal sizes in store order, as the engine orders ties)
B_VK = "/api/v1/search/pkgs?q=&filter=size>=1000&filter=section=libs&sort=size&sort_dir=desc&page=3&nocache=%d"
B_WHERE = "WHERE json_extract(doc,'$.size') >= 1000 AND json_extract(doc,'$.section') = 'libs'"
B_SQL = ("SELECT doc FROM docs " + B_WHERE + " ORDER BY json_extract(doc,'$.size') DESC, rowid ASC LIMIT 20 OFFSET 40")
B_COUNT = "SELECT count(*) FROM docs " + B_WHERE


def vk_b(i):
    nonce[0] += 1
    a = json.loads(http(B_VK % nonce[0])[1])
    return [r["id"] for r in a["results"]], a["total"]


def sql_b(i):
    ids = [json.loads(r[0])["id"] for r in cur.execute(B_SQL)]
    return ids, cur.execute(B_COUNT).fetchone()[0]


def sql_b_page_only(i):  # the anchor's cheapest form: ids of the page, no total
    return [r[0] for r in cur.execute(B_SQL.replace("SELECT doc", "SELECT rowid"))]


print("(b) filter + sort + page 3 + total")
rb = interleaved({"vk": vk_b, "sql": sql_b}, runs)
row("velkora HTTP kept-alive, no index", rb["vk"]); row("sqlite, no index", rb["sql"])
if rb["vk"][2] != rb["sql"][2]:
    mismatch.append(("b", rb["vk"][2][0][:5], rb["sql"][2][0][:5]))

# (c) group by section
C_VK = "/api/v1/search/pkgs?q=&agg=count,sum:size,avg:size,min:size,max:size&group_by=section&agg_sort=sum_desc&nocache=%d"
C_SQL = ("SELECT json_extract(doc,'$.section') AS s, count(*), sum(json_extract(doc,'$.size')) AS total, "
         "avg(json_extract(doc,'$.size')), min(json_extract(doc,'$.size')), max(json_extract(doc,'$.size')) "
         "FROM docs GROUP BY s ORDER BY total DESC LIMIT 50")


def vk_c(i):
    nonce[0] += 1
    a = json.loads(http(C_VK % nonce[0])[1])
    return [(g["key"], g["count"], g["sum_size"], g["avg_size"], g["min_size"], g["max_size"]) for g in a["groups"]]


def sql_c(i):
    return cur.execute(C_SQL).fetchall()


print("(c) group by section, 50 groups by sum")
rc = interleaved({"vk": vk_c, "sql": sql_c}, runs)
row("velkora HTTP kept-alive", rc["vk"]); row("sqlite, no index", rc["sql"])


def same_groups(x, y):
    if len(x) != len(y):
        return False
    for g, h in zip(x, y):
        if g[0] != h[0] or g[1] != h[1]:
            return False
        for u, v in zip(g[2:], h[2:]):
            if abs(u - v) > 1e-9 * max(1.0, abs(v)):
                return False
    return True


if not same_groups(rc["vk"][2], rc["sql"][2]):
    mismatch.append(("c", rc["vk"][2][:2], rc["sql"][2][:2]))

# Indexes on both sides: SQLite's expression index on (section, size), Velkora's on section and size.
con.execute("CREATE INDEX ix_ss ON docs(json_extract(doc,'$.section'), json_extract(doc,'$.size'))")
con.execute("ANALYZE")
adm = Kept(admin)
for f in ("section", "size"):
    h, b = adm.get("/__cv_admin__/json/index/fields", "POST", json.dumps({"collection": "pkgs", "field": f}).encode())
    assert h.startswith(b"HTTP/1.1 200"), (h, b)
print("(b) with indexes on both sides")
rbi = interleaved({"vk": vk_b, "sql": sql_b, "sql_page": sql_b_page_only}, runs)
row("velkora HTTP kept-alive, indexes section, size", rbi["vk"]); row("sqlite, index (section, size)", rbi["sql"])
row("sqlite, index, page ids only (no docs, no total)", rbi["sql_page"])
if rbi["vk"][2] != rbi["sql"][2]:
    mismatch.append(("b indexed", rbi["vk"][2][0][:5], rbi["sql"][2][0][:5]))
rci = interleaved({"sql": sql_c}, runs)
row("(c) sqlite, index (section, size)", rci["sql"])

# (d) lookup by id
n = len(docs)
ids = [(i * 7919) % n + 1 for i in range(max(runs * 10, 200))]
D_SQL = "SELECT doc FROM docs WHERE json_extract(doc,'$.id') = ?"


def vk_d(i):
    return json.loads(http("/api/v1/path/pkgs/%d" % ids[i % len(ids)])[1])


def vk_floor(i):
    return http("/api/x?y=%d" % i)


def sql_d(i):
    return json.loads(cur.execute(D_SQL, (ids[i % len(ids)],)).fetchone()[0])


def sql_rowid(i):
    return json.loads(cur.execute("SELECT doc FROM docs WHERE rowid = ?", (ids[i % len(ids)],)).fetchone()[0])


con.execute("CREATE INDEX ix_id ON docs(json_extract(doc,'$.id'))")
print("(d) lookup by id (documents parsed on both sides)")
rd = interleaved({"vk": vk_d, "floor": vk_floor, "sql": sql_d, "rowid": sql_rowid}, len(ids))
row("velkora HTTP path, kept-alive", rd["vk"]); row("velkora HTTP /api/ catch-all (floor)", rd["floor"])
row("sqlite json_extract, index", rd["sql"]); row("sqlite rowid", rd["rowid"])
for i in range(20):
    if vk_d(i)["id"] != ids[i]:
        mismatch.append(("d", ids[i]))

print("cached search answer (X-Cache: HIT)")
http("/api/v1/search/pkgs?q=library")
rh = interleaved({"vk": lambda i: http("/api/v1/search/pkgs?q=library")}, len(ids))
row("velkora HTTP cached search, kept-alive", rh["vk"])

print("ratios, velkora HTTP / sqlite in process: a %.3f  b %.3f  c %.3f (no index)" %
      (ra["vk"][0] / ra["sql"][0], rb["vk"][0] / rb["sql"][0], rc["vk"][0] / rc["sql"][0]))
print("(b) with indexes: velkora HTTP / sqlite %.3f (goal <= 2); minus the HTTP floor %.3f" %
      (rbi["vk"][0] / rbi["sql"][0], max(rbi["vk"][0] - rd["floor"][0], 0) / rbi["sql"][0]))
print("(c) velkora / sqlite with index: %.3f" % (rc["vk"][0] / rci["sql"][0]))
print("(d) path lookup / catch-all: %.3f" % (rd["vk"][0] / rd["floor"][0]))
print("load average after: " + open("/proc/loadavg").read().strip())
print("answers compared: %s" % ("all equal" if not mismatch else "MISMATCH %r" % mismatch[:5]))
PY

engine=$root/build/bench/docstore_bench
[[ -n ${VELKORA_BIN:-} ]] && engine=$(dirname "$BIN")/bench/docstore_bench
if [[ -x $engine ]]; then
  echo "== in-process engine (Google Benchmark, medians of 5 repetitions; CPU time beside wall time) =="
  VK_DOCSTORE_CORPUS=$corpus_dir/corpus.jsonl taskset -c "$BENCH_CLIENT_CPUS" "$engine" \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "median|Benchmark"
fi

if command -v wrk >/dev/null 2>&1; then
  echo "== wrk: connection per request, server on CPUs $BENCH_SERVER_CPUS, wrk on $BENCH_CLIENT_CPUS =="
  base="http://127.0.0.1:$vk_port"
  bench_wrk_median 3 "$BENCH_CLIENT_CPUS" -t 2 -c 32 -H 'Connection: close' "$base/api/x?y=1"
  floor_rps=$BENCH_RPS
  echo "  /api/ catch-all            $floor_rps req/s"
  bench_wrk_median 3 "$BENCH_CLIENT_CPUS" -t 2 -c 32 -H 'Connection: close' "$base/api/v1/search/pkgs?q=library"
  echo "  cached search              $BENCH_RPS req/s  ($(bench_ratio "$BENCH_RPS" "$floor_rps") x catch-all)"
  bench_wrk_median 3 "$BENCH_CLIENT_CPUS" -t 2 -c 32 -H 'Connection: close' "$base/api/v1/path/pkgs/4242"
  echo "  path lookup                $BENCH_RPS req/s  ($(bench_ratio "$BENCH_RPS" "$floor_rps") x catch-all)"
fi
