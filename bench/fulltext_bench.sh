#!/usr/bin/env bash
# Full-text search beside SQLite FTS5 (detail=full) and Xapian (with positions), on one machine, on
# the Debian package corpus and the 1000 queries of ../shared/search-bench (500 single words, 500
# word pairs). Single-threaded, warm, loopback only.
#
#   bench/fulltext_bench.sh [RUNS]        # default 3 interleaved rounds; medians and ratios
#   SEARCH_BENCH=/path/search-bench VK_FT_CORPUS_DIR=/tmp/corpus bench/fulltext_bench.sh 3
#   VK_BENCH_BUILD=build VK_BENCH_PREBUILT=1 bench/fulltext_bench.sh    # no configure or build step
#
# Each round runs, one after the other and each pinned to one CPU (taskset): Velkora in process
# with TF-IDF and with BM25, Velkora over HTTP, FTS5 and Xapian (each anchor builds its database
# afresh); the table gives the median over rounds of each round's median and p99, and the load
# average before each round. Equal work: Velkora answers the best 20 with a 50-byte snippet each,
# so the anchors' "snippet" passes (top 20 with ~50-byte snippets) are the fair row; their id-only
# passes are shown as well. Velkora's two-word query sums both words' scores, which is the anchors'
# OR; their AND is shown beside it. Anchor latencies include a Python call (their floor is given).
#
# Velkora figures:
#   build     the whole POST /persistence/load_json of corpus.jsonl into one 256 MB index
#             (ft_size_mb 260), JSON parsing included, timed by the client around the request
#   latency   in process: bench/micro/fulltext_bench --corpus (the same loader and engine, ft_search
#             per query); over HTTP: GET /api/search/bench?q=… on one kept-alive connection, beside
#             the same server's cheapest answers on that connection (a search of an index that does
#             not exist, and the route's 400 without q)
#   quality   top-10 overlap with FTS5's BM25 ranking (bench/fulltext_quality.py), TF-IDF and BM25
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
ft_registry_shm_key = $((0x56200000 + port))
ft_base_shm_key = $((0x56300000 + port))
json_shm_key = $((0x56400000 + port))
graph_shm_key = $((0x56500000 + port))
ft_enabled = 1
ft_size_mb = 260
ft_index = bench
ft_index_bench_size_mb = 256
ac_enabled = 0
graph_enabled = 0
persistence_enabled = 1
persistence_dir = $dir/persist
load_dirs = $corpus_dir
analytics_enabled = 0
profiler_enabled = 0
disk_cache_dir = $dir/disk_cache
keepalive_timeout = 60
keepalive_requests = 1000000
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
conn = socket.create_connection(("127.0.0.1", port), timeout=60)
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = b""

def kept(req):  # one request on the kept-alive connection; its answer (Content-Length framed)
    global buf
    conn.sendall(req)
    while b"\r\n\r\n" not in buf:
        b = conn.recv(65536)
        assert b, "the server closed the kept-alive connection"
        buf += b
    head, _, rest = buf.partition(b"\r\n\r\n")
    n = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")))
    while len(rest) < n:
        b = conn.recv(65536)
        assert b, "the server closed the kept-alive connection"
        rest += b
    buf = rest[n:]
    return head + b"\r\n\r\n" + rest[:n]

def timed(reqs, want):
    out = []
    for r in reqs:  # warm-up pass, untimed
        kept(r)
    for r in reqs:
        t = time.perf_counter_ns()
        a = kept(r)
        out.append((time.perf_counter_ns() - t) / 1e3)
        assert a.startswith(want), a[:200]
    return out

host = b"Host: 127.0.0.1:%d\r\n\r\n" % port
reqs = [b"GET /api/search/bench?q=%s HTTP/1.1\r\n%s" % ("+".join(q).encode(), host) for q in qs]
lat = {"single": [], "pair": []}
for q, us in zip(qs, timed(reqs, b"HTTP/1.1 200")):
    lat["single" if len(q) == 1 else "pair"].append(us)
floor_200 = timed([b"GET /api/search/nosuchindex?q=%s HTTP/1.1\r\n%s" % (q[0].encode(), host) for q in qs[:500]],
                  b"HTTP/1.1 200")
floor_400 = timed([b"GET /api/search/bench HTTP/1.1\r\n" + host] * 500, b"HTTP/1.1 400")

def st(v):
    v = sorted(v)
    return {"median_us": v[len(v) // 2], "p99_us": v[max(1, -(-99 * len(v) // 100)) - 1]}

print(json.dumps({"build_s": build_s, "rss_kib": rss_kib, "single": st(lat["single"]), "pair": st(lat["pair"]),
                  "floor_200": st(floor_200), "floor_400": st(floor_400)}))
PY
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "corpus: $(wc -l <"$corpus") documents, $(du -m "$corpus" | cut -f1) MB; queries: $(wc -l <"$BENCH_TMP/q/single.txt") single, $(wc -l <"$BENCH_TMP/q/pair.txt") pairs" >&2
work=$BENCH_TMP/work
mkdir -p "$work"
one_cpu=${BENCH_CLIENT_CPUS%%-*}  # in-process runs and anchors: one CPU, the same for all
: >"$BENCH_TMP/load.txt"
for ((i = 1; i <= runs; i++)); do
  echo "round $i $(date +%T) load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$BENCH_TMP/load.txt" >&2
  for sc in tfidf bm25; do
    if ! taskset -c "$one_cpu" "$driver" --corpus "$corpus" --queries "$queries" --scoring $sc \
      --top "$BENCH_TMP/top-$sc.txt" >"$BENCH_TMP/driver-$sc-$i.json" 2>"$BENCH_TMP/driver-$i.log" ||
      [[ ! -s $BENCH_TMP/driver-$sc-$i.json ]]; then
      tail -5 "$BENCH_TMP/driver-$i.log" >&2
      exit 1
    fi
  done
  http_run "$i" >"$BENCH_TMP/http-$i.json"
  [[ -s $BENCH_TMP/http-$i.json ]] || { tail -5 "$BENCH_TMP/velkora-$i/stdout" >&2; exit 1; }
  for kind in single pair; do
    taskset -c "$one_cpu" $PY "$sb/bench_fts5.py" --detail full --runs 1 --corpus "$corpus" \
      --queries "$BENCH_TMP/q/$kind.txt" --workdir "$work" --out "$BENCH_TMP/fts5-$kind-$i.json" 2>/dev/null
    rm -rf "$work"/fts5-*
    taskset -c "$one_cpu" $PY "$sb/bench_xapian.py" --positions 1 --stopwords 0 --runs 1 --corpus "$corpus" \
      --queries "$BENCH_TMP/q/$kind.txt" --workdir "$work" --out "$BENCH_TMP/xapian-$kind-$i.json" 2>/dev/null
    rm -rf "$work"/xapian-*
  done
done
echo "end $(date +%T) load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$BENCH_TMP/load.txt" >&2
for sc in tfidf bm25; do
  echo "quality $sc: $(taskset -c "$one_cpu" $PY "$here/fulltext_quality.py" "$corpus" "$queries" "$BENCH_TMP/top-$sc.txt" "$sb" | tail -1)"
done

$PY - "$BENCH_TMP" "$runs" <<'PY'
import json, statistics, sys
d, runs = sys.argv[1], int(sys.argv[2])
med = statistics.median
last = lambda n: json.loads([l for l in open(f"{d}/{n}") if l.startswith("{")][-1])  # after start-up lines
R = range(1, runs + 1)
drv = {sc: [last(f"driver-{sc}-{i}.json") for i in R] for sc in ("tfidf", "bm25")}
htp = [last(f"http-{i}.json") for i in R]
anc = {a: {k: [json.load(open(f"{d}/{a}-{k}-{i}.json"))["median"] for i in R] for k in ("single", "pair")}
       for a in ("fts5", "xapian")}
A = lambda a, kind, var, stat: med([r[var][stat] for r in anc[a][kind]])
print(f"median over {runs} interleaved rounds of each round's figure; µs unless stated; ratio = Velkora / other")
print(f"{'':40}{'Velkora':>10}{'FTS5':>10}{'Xapian':>10}{'÷FTS5':>8}{'÷Xapian':>9}")
def row(name, mine, fts, xap, fmt="{:10.1f}"):
    r = lambda o: f"{mine / o:8.2f}" if o else f"{'':8}"
    print(f"{name:40}" + fmt.format(mine) + fmt.format(fts) + fmt.format(xap) + r(fts) + " " + r(xap))
row("build over HTTP (s)", med([r["build_s"] for r in htp]), med([r["build_s"] for r in anc["fts5"]["pair"]]),
    med([r["build_s"] for r in anc["xapian"]["pair"]]), "{:10.2f}")
for kind, label in (("single", "one word"), ("pair", "two words (OR)")):
    for stat in ("median_us", "p99_us"):
        for sc in ("tfidf", "bm25"):
            v = med([r[kind][stat] for r in drv[sc]])
            row(f"{label} {sc} in process {stat[:-3]}, +snip", v, A("fts5", kind, "or_snip", stat), A("xapian", kind, "or_snip", stat))
            row(f"{label} {sc} in process {stat[:-3]}, ids", v, A("fts5", kind, "or", stat), A("xapian", kind, "or", stat))
    for stat in ("median_us", "p99_us"):
        print(f"{label + ' HTTP keep-alive ' + stat[:-3]:40}{med([r[kind][stat] for r in htp]):10.1f}")
    for stat in ("median_us", "p99_us"):
        print(f"{label + ' anchors AND ' + stat[:-3] + ', ids':40}{'':10}{A('fts5', kind, 'and', stat):10.1f}{A('xapian', kind, 'and', stat):10.1f}")
f200, f400 = med([r["floor_200"]["median_us"] for r in htp]), med([r["floor_400"]["median_us"] for r in htp])
one = med([r["single"]["median_us"] for r in htp])
print(f"HTTP cheapest answers on the same connection: empty search {f200:.1f} µs, 400 without q {f400:.1f} µs; "
      f"one word ÷ empty search {one / f200:.2f}")
print(f"anchor floors (Python call): fts5 {A('fts5', 'pair', 'or', 'median_us') and anc['fts5']['pair'][0]['floor_us']:.1f} µs, "
      f"xapian {anc['xapian']['pair'][0]['floor_us']:.1f} µs")
r0 = drv["tfidf"][0]
print(f"docs {r0['docs']}, terms {r0['terms']}, postings {r0['postings']}; in use {r0['bytes_used'] / 2**20:.1f} MiB of "
      f"{r0['region_bytes'] / 2**20:.0f}; server RSS after the load {med([r['rss_kib'] for r in htp]) / 1024:.0f} MiB")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
