#!/usr/bin/env bash
# Document store against SQLite 3 JSON1, one command, loopback only, one client thread:
#
#   bench/docstore_bench.sh                   # build/velkora, corpus from the apt lists (or generated)
#   VELKORA_BIN=build-x/velkora RUNS=40 bench/docstore_bench.sh
#
# The same corpus goes into Velkora (a start-up JSON-lines collection "pkgs") and into SQLite (one
# TEXT column, rowid = id). Shapes, answers compared (page ids, totals, group values within 1e-9):
#   (a) q=TERM page 1 + total        vs LIKE '%term%' ORDER BY rowid LIMIT 20 + count(*), without
#                                       index and with an FTS5 trigram index;
#   (b) filter size>=1000, section=libs, sort size desc, page 3
#                                     vs json_extract WHERE … ORDER BY … DESC LIMIT 20 OFFSET 40,
#                                       without and with an index on (section, size);
#   (c) group by section: count, sum, avg, min, max of size, 50 groups by sum descending;
#   (d) /api/v1/path/pkgs/ID          vs json_extract(doc,'$.id') = ?, without and with an index,
#                                       rowid lookup as the floor; the /api/ catch-all as the HTTP floor.
# Search answers are cached for 60 s, so every timed search carries a distinct dummy parameter
# (a miss); cached answers are timed separately. Latencies are medians and p95 of RUNS requests (HTTP:
# connect, request, read to close). With build/bench/docstore_bench (configure with -DVK_BENCH=ON)
# the in-process engine figures follow; with wrk, requests per second of a cached search and a path
# lookup against the catch-all of the same server (connection per request, server on 2 CPUs).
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
searchable_pkgs_type = jsonl"
grep -E "JP_INDEX|searchable" "$dir/stdout" >&2 || true

echo "== Velkora $(basename "$BIN") vs SQLite JSON1 ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)) =="
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 - "$vk_port" "$corpus_dir/corpus.jsonl" "$RUNS" "$BENCH_TMP/sqlite.db" <<'PY'
import json, math, socket, sqlite3, sys, time, urllib.parse

port, corpus, runs, dbpath = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
lines = open(corpus, encoding="utf-8").read().splitlines()
docs = [json.loads(l) for l in lines]


def http(target):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n" % target.encode())
    chunks = []
    while True:
        c = s.recv(262144)
        if not c:
            break
        chunks.append(c)
    s.close()
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    return head, body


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


def fmt(s):
    return "%8.1f us" % (s * 1e6) if s < 1e-3 else "%8.2f ms" % (s * 1e3)


rows = []


def row(name, med, p95, note=""):
    rows.append((name, med, p95))
    print("  %-44s median %s   p95 %s  %s" % (name, fmt(med), fmt(p95), note))


con = sqlite3.connect(dbpath)
con.execute("PRAGMA mmap_size=1073741824")
con.execute("CREATE TABLE docs(doc TEXT NOT NULL)")
con.executemany("INSERT INTO docs(rowid, doc) VALUES (?, ?)", ((d["id"], l) for d, l in zip(docs, lines)))
con.commit()
cur = con.cursor()
mismatch = []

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


def vk_term(i):
    t = terms[i % len(terms)]
    _, body = http("/api/v1/search/pkgs?q=%s&nocache=%d" % (urllib.parse.quote(t), i + 1000))
    a = json.loads(body)
    return t, [r["id"] for r in a["results"]], a["total"]


def sql_term(i, table="docs"):
    t = terms[i % len(terms)]
    ids = [r[0] for r in cur.execute("SELECT rowid FROM %s WHERE doc LIKE ? ORDER BY rowid LIMIT 20" % table, ("%" + t + "%",))]
    total = cur.execute("SELECT count(*) FROM %s WHERE doc LIKE ?" % table, ("%" + t + "%",)).fetchone()[0]
    return t, ids, total


print("(a) term page 1 + total, %d terms" % len(terms))
m, p, _ = timed(vk_term, runs); row("velkora HTTP", m, p); vk_a = m
m, p, _ = timed(sql_term, runs); row("sqlite LIKE, no index", m, p); sql_a = m
for i in range(len(terms)):
    a, b = vk_term(i), sql_term(i)
    if a != b:
        mismatch.append(("a", a[0], a[2], b[2]))
con.execute("CREATE VIRTUAL TABLE tri USING fts5(doc, content='docs', tokenize='trigram case_sensitive 0')")
con.execute("INSERT INTO tri(tri) VALUES('rebuild')")
m, p, _ = timed(lambda i: sql_term(i, "tri"), runs); row("sqlite LIKE, trigram index", m, p)

# (b) filter + sort + page 3 (equal sizes in store order, as the engine orders ties)
B_VK = "/api/v1/search/pkgs?q=&filter=size>=1000&filter=section=libs&sort=size&sort_dir=desc&page=3&nocache=%d"
B_SQL = ("SELECT rowid FROM docs WHERE json_extract(doc,'$.size') >= 1000 AND json_extract(doc,'$.section') = 'libs' "
         "ORDER BY json_extract(doc,'$.size') DESC, rowid ASC LIMIT 20 OFFSET 40")


def vk_b(i):
    a = json.loads(http(B_VK % (i + 5000))[1])
    return [r["id"] for r in a["results"]]


print("(b) filter + sort + page 3")
m, p, vb = timed(vk_b, runs); row("velkora HTTP", m, p); vk_b_m = m
m, p, sb = timed(lambda i: [r[0] for r in cur.execute(B_SQL)], runs); row("sqlite, no index", m, p); sql_b = m
if vb != sb:
    mismatch.append(("b", vb[:5], sb[:5]))

# (c) group by section
C_VK = "/api/v1/search/pkgs?q=&agg=count,sum:size,avg:size,min:size,max:size&group_by=section&agg_sort=sum_desc&nocache=%d"
C_SQL = ("SELECT json_extract(doc,'$.section') AS s, count(*), sum(json_extract(doc,'$.size')) AS total, "
         "avg(json_extract(doc,'$.size')), min(json_extract(doc,'$.size')), max(json_extract(doc,'$.size')) "
         "FROM docs GROUP BY s ORDER BY total DESC LIMIT 50")


def vk_c(i):
    a = json.loads(http(C_VK % (i + 9000))[1])
    return [(g["key"], g["count"], g["sum_size"], g["avg_size"], g["min_size"], g["max_size"]) for g in a["groups"]]


print("(c) group by section, 50 groups by sum")
m, p, vc = timed(vk_c, runs); row("velkora HTTP", m, p); vk_c_m = m
m, p, sc = timed(lambda i: cur.execute(C_SQL).fetchall(), runs); row("sqlite, no index", m, p); sql_c = m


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


if not same_groups(vc, sc):
    mismatch.append(("c", vc[:2], sc[:2]))
con.execute("CREATE INDEX ix_ss ON docs(json_extract(doc,'$.section'), json_extract(doc,'$.size'))")
con.execute("ANALYZE")
m, p, _ = timed(lambda i: [r[0] for r in cur.execute(B_SQL)], runs); row("(b) sqlite, index (section, size)", m, p)
m, p, _ = timed(lambda i: cur.execute(C_SQL).fetchall(), runs); row("(c) sqlite, index (section, size)", m, p); sql_c_ix = m

# (d) lookup by id
n = len(docs)
ids = [(i * 7919) % n + 1 for i in range(max(runs * 10, 200))]


def vk_d(i):
    return http("/api/v1/path/pkgs/%d" % ids[i % len(ids)])[1]


print("(d) lookup by id")
m, p, _ = timed(vk_d, len(ids)); row("velkora HTTP path", m, p); vk_d_m = m
for i in range(20):
    if json.loads(vk_d(i))["id"] != ids[i]:
        mismatch.append(("d", ids[i]))
m, p, _ = timed(lambda i: http("/api/x?y=%d" % i), len(ids)); row("velkora HTTP /api/ catch-all (floor)", m, p); floor = m
D_SQL = "SELECT doc FROM docs WHERE json_extract(doc,'$.id') = ?"
m, p, _ = timed(lambda i: cur.execute(D_SQL, (ids[i % len(ids)],)).fetchall(), min(len(ids), 60)); row("sqlite json_extract, no index", m, p)
con.execute("CREATE INDEX ix_id ON docs(json_extract(doc,'$.id'))")
m, p, _ = timed(lambda i: cur.execute(D_SQL, (ids[i % len(ids)],)).fetchall(), len(ids)); row("sqlite json_extract, index", m, p)
m, p, _ = timed(lambda i: cur.execute("SELECT doc FROM docs WHERE rowid = ?", (ids[i % len(ids)],)).fetchall(), len(ids)); row("sqlite rowid (floor)", m, p)

print("cached search answer (X-Cache: HIT)")
http("/api/v1/search/pkgs?q=library")
m, p, _ = timed(lambda i: http("/api/v1/search/pkgs?q=library"), len(ids)); row("velkora HTTP cached search", m, p)

print("ratios (velkora / sqlite without index; goal <= 0.10): a %.3f  b %.3f  c %.3f" %
      (vk_a / sql_a, vk_b_m / sql_b, vk_c_m / sql_c))
print("(c) velkora / sqlite with index (goal < 1): %.3f" % (vk_c_m / sql_c_ix))
print("(d) path lookup / catch-all (goal <= 1.10): %.3f" % (vk_d_m / floor))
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
