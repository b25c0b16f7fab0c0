#!/usr/bin/env bash
# Full-text search beside SQLite FTS5 (detail=full) and Xapian (with positions), in one run on one
# machine, on the Debian package corpus and the 1000 queries of ../shared/search-bench (500 single
# words, 500 word pairs). Single-threaded, warm, loopback only.
#
#   bench/fulltext_bench.sh [RUNS]        # default 3 runs of everything; medians and ratios
#   SEARCH_BENCH=/path/search-bench VK_FT_CORPUS_DIR=/tmp/corpus bench/fulltext_bench.sh 1
#   VK_BENCH_BUILD=build VK_BENCH_PREBUILT=1 bench/fulltext_bench.sh    # no configure or build step
#
# Velkora figures:
#   build     the whole POST /persistence/load_json of corpus.jsonl into one 256 MB index
#             (ft_size_mb 260), JSON parsing included, timed by the client around the request
#   size      bytes in use in the index region (header, buckets, records, pool used) and the
#             server's RSS after the load
#   latency   in-process: bench/micro/fulltext_bench --corpus (the same loader and engine, ft_search
#             per query); over HTTP: GET /api/search/bench?q=…, a new connection per query.
#             Velkora's two-word query sums the scores of both words, which is what the others'
#             OR computes; their AND is shown beside it.
# The anchors come from the search-bench scripts, run once with the single words and once with the
# pairs so each class gets its own median and p99.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

runs=${1:-3}
sb=${SEARCH_BENCH:-$root/../shared/search-bench}
build=${VK_BENCH_BUILD:-$root/build-bench}
corpus_dir=${VK_FT_CORPUS_DIR:-/tmp/vk-search-corpus}
PY=/usr/bin/python3  # Debian's python3: python3-xapian lives in its dist-packages
[[ -f $sb/make_corpus.py ]] || { echo "no search-bench at $sb (set SEARCH_BENCH)" >&2; exit 1; }

# ---- what the run needs (Debian packages only)
need=()
$PY -c 'import xapian' 2>/dev/null || need+=(python3-xapian)
[[ -f /usr/include/benchmark/benchmark.h ]] || need+=(libbenchmark-dev)
command -v taskset >/dev/null || need+=(util-linux)
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# ---- corpus (built once from the apt lists, kept between runs)
if [[ ! -s $corpus_dir/corpus.jsonl || ! -s $corpus_dir/queries.txt ]]; then
  ls /var/lib/apt/lists/*Translation-en* >/dev/null 2>&1 || apt-get update -qq -o Acquire::Languages=en
  mkdir -p "$corpus_dir"
  $PY "$sb/make_corpus.py" "$corpus_dir" >"$corpus_dir/make_corpus.log"
fi
corpus=$corpus_dir/corpus.jsonl
queries=$corpus_dir/queries.txt
mkdir -p "$BENCH_TMP/q"
awk 'NF == 1' "$queries" >"$BENCH_TMP/q/single.txt"
awk 'NF == 2' "$queries" >"$BENCH_TMP/q/pair.txt"

# ---- Velkora and the driver
if [[ -z ${VK_BENCH_PREBUILT:-} ]]; then  # set it to use the binaries already in $build
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_BENCH=ON >/dev/null
  cmake --build "$build" -j4 --target velkora fulltext_bench >/dev/null
fi
bin=$build/velkora
driver=$build/bench/fulltext_bench
bench_cpus_split

http_run() {  # RUN: one server, the load over the admin API, then the queries over HTTP
  local dir=$BENCH_TMP/velkora-$1
  mkdir -p "$dir"
  local port admin
  port=$(bench_free_port)
  admin=$(bench_free_port)
  cat >"$dir/velkora.conf" <<CONF
port = $port
admin_port = $admin
backend = 127.0.0.1:9
cpu_cores = 2
ddos_enabled = 0
shm_size_mb = 64
shm_key = $((0x56100000 + port))
ft_enabled = 1
ft_size_mb = 260
ft_index = bench
ft_index_bench_size_mb = 256
ac_enabled = 0
graph_enabled = 0
persistence_enabled = 1
persistence_dir = $dir/persist
analytics_enabled = 0
profiler_enabled = 0
disk_cache_dir = $dir/disk_cache
CONF
  : >"$dir/rules.logic"
  (cd "$dir" && exec taskset -c "$BENCH_SERVER_CPUS" "$bin" --no-watchdog -c velkora.conf >"$dir/stdout" 2>&1) &
  local pid=$!
  bench_track "$pid"
  bench_wait_port "$port" 30
  bench_wait_port "$admin" 30
  taskset -c "$BENCH_CLIENT_CPUS" $PY - "$port" "$admin" "$pid" "$corpus" "$queries" <<'PY'
import json, socket, sys, time
port, admin, pid, corpus, queries = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

def exchange(p, data, timeout=600):
    s = socket.create_connection(("127.0.0.1", p), timeout=timeout)
    s.sendall(data)
    out = []
    while True:
        b = s.recv(65536)
        if not b:
            break
        out.append(b)
    s.close()
    return b"".join(out)

body = json.dumps({"index": "bench", "file": corpus}).encode()
req = (b"POST /__cv_admin__/persistence/load_json HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
       % (admin, len(body))) + body
t0 = time.perf_counter()
answer = exchange(admin, req)
build_s = time.perf_counter() - t0
assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
rss_kib = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))

qs = [l.split() for l in open(queries) if l.strip()]
reqs = [b"GET /api/search/bench?q=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % ("+".join(q).encode(), port) for q in qs]
for r in reqs:  # warm-up pass, untimed
    exchange(port, r)
lat = {"single": [], "pair": []}
for q, r in zip(qs, reqs):
    t = time.perf_counter_ns()
    a = exchange(port, r)
    lat["single" if len(q) == 1 else "pair"].append((time.perf_counter_ns() - t) / 1e3)
    assert a.startswith(b"HTTP/1.1 200"), a[:200]

def st(v):
    v = sorted(v)
    return {"median_us": v[len(v) // 2], "p99_us": v[max(1, -(-99 * len(v) // 100)) - 1]}

print(json.dumps({"build_s": build_s, "rss_kib": rss_kib, "single": st(lat["single"]), "pair": st(lat["pair"])}))
PY
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "corpus: $(wc -l <"$corpus") documents, $(du -m "$corpus" | cut -f1) MB; queries: $(wc -l <"$BENCH_TMP/q/single.txt") single, $(wc -l <"$BENCH_TMP/q/pair.txt") pairs" >&2
for ((i = 1; i <= runs; i++)); do
  echo "[$(date +%T)] velkora run $i (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  if ! "$driver" --corpus "$corpus" --queries "$queries" >"$BENCH_TMP/driver-$i.json" 2>"$BENCH_TMP/driver-$i.log" ||
    [[ ! -s $BENCH_TMP/driver-$i.json ]]; then
    tail -5 "$BENCH_TMP/driver-$i.log" >&2
    exit 1
  fi
  http_run "$i" >"$BENCH_TMP/http-$i.json"
  [[ -s $BENCH_TMP/http-$i.json ]] || { tail -5 "$BENCH_TMP/velkora-$i/stdout" >&2; exit 1; }
done
work=$BENCH_TMP/work
mkdir -p "$work"
for kind in single pair; do
  echo "[$(date +%T)] fts5 and xapian, $kind queries (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  $PY "$sb/bench_fts5.py" --detail full --runs "$runs" --corpus "$corpus" --queries "$BENCH_TMP/q/$kind.txt" \
    --workdir "$work" --out "$BENCH_TMP/fts5-$kind.json" 2>/dev/null
  rm -rf "$work"/fts5-*
  $PY "$sb/bench_xapian.py" --positions 1 --stopwords 0 --runs "$runs" --corpus "$corpus" \
    --queries "$BENCH_TMP/q/$kind.txt" --workdir "$work" --out "$BENCH_TMP/xapian-$kind.json" 2>/dev/null
  rm -rf "$work"/xapian-*
done

$PY - "$BENCH_TMP" "$runs" <<'PY'
import json, statistics, sys
d, runs = sys.argv[1], int(sys.argv[2])
load = lambda n: json.load(open(f"{d}/{n}"))
med = lambda xs: statistics.median(xs)
last = lambda n: json.loads([l for l in open(f"{d}/{n}") if l.startswith("{")][-1])  # after start-up lines
drv = [last(f"driver-{i}.json") for i in range(1, runs + 1)]
htp = [last(f"http-{i}.json") for i in range(1, runs + 1)]
f = {k: load(f"fts5-{k}.json")["median"] for k in ("single", "pair")}
x = {k: load(f"xapian-{k}.json")["median"] for k in ("single", "pair")}
v = lambda src, kind, stat: med([r[kind][stat] for r in src])
mib = lambda b: b / 2**20
print(f"medians of {runs} runs; µs unless stated; ratio = Velkora / other")
print(f"{'':34}{'Velkora':>12}{'FTS5':>12}{'Xapian':>12}{'÷FTS5':>8}{'÷Xapian':>9}")
def row(name, mine, fts, xap, fmt="{:12.1f}"):
    r = lambda o: f"{mine / o:8.2f}" if o else f"{'':8}"
    print(f"{name:34}" + fmt.format(mine) + fmt.format(fts) + fmt.format(xap) + r(fts) + " " + r(xap))
row("build over HTTP (s)", med([r["build_s"] for r in htp]), f["pair"]["build_s"], x["pair"]["build_s"], "{:12.2f}")
row("build in-process (s)", med([r["build_s"] for r in drv]), f["pair"]["build_s"], x["pair"]["build_s"], "{:12.2f}")
for kind, label in (("single", "single word"), ("pair", "two words (Velkora vs OR)")):
    for stat in ("median_us", "p99_us"):
        row(f"{label} in-process {stat[:-3]}", v(drv, kind, stat), f[kind]["or"][stat], x[kind]["or"][stat])
    for stat in ("median_us", "p99_us"):
        row(f"{label} HTTP {stat[:-3]}", v(htp, kind, stat), f[kind]["or"][stat], x[kind]["or"][stat])
for stat in ("median_us", "p99_us"):
    print(f"{'two words AND ' + stat[:-3]:34}{'':12}{f['pair']['and'][stat]:12.1f}{x['pair']['and'][stat]:12.1f}")
print(f"{'size (MiB): in use / DB':34}{mib(med([r['bytes_used'] for r in drv])):12.1f}"
      f"{mib(f['pair']['db_bytes']):12.1f}{mib(x['pair']['db_bytes']):12.1f}")
print(f"{'Velkora region / RSS (MiB)':34}{mib(drv[0]['region_bytes']):12.1f}{med([r['rss_kib'] for r in htp]) / 1024:12.1f}")
print(f"docs {drv[0]['docs']}, terms {drv[0]['terms']}, postings {drv[0]['postings']}; "
      f"anchor floors: fts5 {f['pair']['floor_us']:.1f} µs, xapian {x['pair']['floor_us']:.1f} µs (Python call)")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
