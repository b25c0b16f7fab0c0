#!/usr/bin/env bash
# The "query" action on PostgreSQL against pgbench running the same SELECT through libpq, all on
# loopback in one run: a throwaway PostgreSQL (tests/e2e/dbservers.py) on CPUs 2,3 with a 100k-row
# table, Velkora (cpu_cores = 2, ddos_enabled = 0) on CPUs 0,1, wrk and pgbench on the rest. Random
# ids come from a wrk Lua script.
#
# Equal work: one row by primary key, random ids, kept connections on both sides (wrk keep-alive
# against Velkora with keepalive_timeout set; pgbench on its own connections), runs interleaved
# (pgbench, the action, the server's cheapest answer on the same kept connections), medians of RUNS
# for throughput and for the median latency (pgbench's from its per-transaction log, wrk's from its
# latency distribution). Then, with TTL 60 and ids drawn from 1,000 warmed ones, the cached action
# beside Velkora's plain cache hit (a cached allow answer) in the same window.
#
#   bench/db_bench.sh                          # VELKORA_BIN defaults to build/velkora
#   BENCH_DURATION=8s RUNS=3 bench/db_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

RUNS=${RUNS:-3}
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require wrk taskset python3
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
(($(nproc) >= 6)) || { echo "needs 6 CPUs (server 0,1; PostgreSQL 2,3; clients 4-)" >&2; exit 1; }
VK_CPUS=0,1
PG_CPUS=2,3
CLIENT_CPUS="4-$(($(nproc) - 1))"
BENCH_SERVER_CPUS=$VK_CPUS
PASSWORD="bench pw'\\x"

# ---- PostgreSQL, owned by a helper that stops it when its input closes ----
cat >"$BENCH_TMP/pg.py" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from dbservers import PostgresServer
pg = PostgresServer(sys.argv[2]).start()
pg.create_role("bench", sys.argv[3])
pg.create_database("bench", owner="bench")
pg.psql("CREATE TABLE items (id int PRIMARY KEY, name text, price int);"
        "INSERT INTO items SELECT i, 'item ' || i, i % 1000 FROM generate_series(1, 100000) i;"
        "VACUUM ANALYZE items;", db="bench", user="bench", password=sys.argv[3])
print("PORT", pg.port, flush=True)
try:
    sys.stdin.read()  # until the script exits
finally:
    pg.stop()
PY
exec {pg_in}> >(taskset -c "$PG_CPUS" python3 "$BENCH_TMP/pg.py" "$root/tests/e2e" "$BENCH_TMP" "$PASSWORD" >"$BENCH_TMP/pg.out" 2>&1)
for _ in $(seq 600); do grep -q '^PORT' "$BENCH_TMP/pg.out" 2>/dev/null && break; sleep 0.1; done
pg_port=$(awk '/^PORT/ {print $2}' "$BENCH_TMP/pg.out")
[[ -n $pg_port ]] || { cat "$BENCH_TMP/pg.out" >&2; exit 1; }
pgbench=$(ls /usr/lib/postgresql/*/bin/pgbench | sort -V | tail -1)

median_ms() {  # wrk --latency output on stdin → median latency in ms
  awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}'
}

run_pgbench() {  # MODE CLIENTS → appends one run's tps and median latency (ms) to PB_TPS / PB_LAT
  local out dir
  echo '\set id random(1, 100000)
SELECT id, name, price FROM items WHERE id = :id;' >"$BENCH_TMP/select.sql"
  dir=$(mktemp -d "$BENCH_TMP/pblog.XXXX")
  out=$(cd "$dir" && PGPASSWORD=$PASSWORD taskset -c "$CLIENT_CPUS" "$pgbench" -h 127.0.0.1 -p "$pg_port" -U bench -n \
    -M "$1" -c "$2" -j "$2" -T "${BENCH_DURATION%s}" -l -f "$BENCH_TMP/select.sql" bench 2>&1)
  PB_TPS+=("$(awk '/^tps/ {print $3}' <<<"$out")")
  # Per-transaction log: the third field is the latency in microseconds.
  PB_LAT+=("$(cat "$dir"/pgbench_log.* | awk '{print $3}' | sort -n | awk '{v[NR]=$1} END {printf "%.3f", v[int((NR+1)/2)]/1000}')")
  rm -rf "$dir"
}

run_wrk() {  # CONNS SCRIPT PATH → appends one run's requests/s and median latency (ms) to W_RPS / W_LAT
  local out
  out=$(taskset -c "$CLIENT_CPUS" timeout 120 wrk -d "$BENCH_DURATION" --latency -t "$1" -c "$1" \
    -s "$2" "http://127.0.0.1:$vk_port$3" 2>&1) || true
  if ! kill -0 "$vk_pid" 2>/dev/null; then
    echo "velkora exited during the run:" >&2
    tail -30 "$vk_dir/stdout" >&2
    exit 1
  fi
  grep -q 'Non-2xx\|Socket errors' <<<"$out" && echo "  wrk: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2
  W_RPS+=("$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")")
  W_LAT+=("$(median_ms <<<"$out")")
}

cat >"$BENCH_TMP/random.lua" <<'LUA'
local range = tonumber(os.getenv("ID_RANGE") or "100000")
request = function() return wrk.format("GET", wrk.path .. math.random(1, range)) end
LUA
echo 'request = function() return wrk.format("GET", wrk.path) end' >"$BENCH_TMP/fixed.lua"

vk_dir="$BENCH_TMP/velkora"
mkdir -p "$vk_dir"
cat >"$vk_dir/rules.logic" <<RULES
RULE: one item
  PATTERN: /item/*
  ACTION: query
  DB: bench
  PARAMS: id
  QUERY: SELECT id, name, price FROM items WHERE id = \$1

RULE: one item cached
  PATTERN: /cached/*
  ACTION: query
  DB: bench
  PARAMS: id
  QUERY: SELECT id, name, price FROM items WHERE id = \$1
  TTL: 60

RULE: plain cache hit
  PATTERN: /hit
  ACTION: allow
  RESPONSE_BODY: {"id": "500", "name": "item 500", "price": "500"}
  TTL: 60
RULES
bench_velkora_start "$VELKORA_BIN" "$vk_dir" "keepalive_timeout = 60
keepalive_requests = 1000000
db_bench_type = postgres
db_bench_host = 127.0.0.1
db_bench_port = $pg_port
db_bench_name = bench
db_bench_user = bench
db_bench_password = $PASSWORD"
curl -sf "http://127.0.0.1:$vk_port/item/1" >/dev/null || { echo "query rule failed" >&2; curl -si "http://127.0.0.1:$vk_port/item/1" >&2; tail -30 "$vk_dir/stdout" >&2; exit 1; }

echo "PostgreSQL on CPUs $PG_CPUS, Velkora on $VK_CPUS, clients on $CLIENT_CPUS (taskset); $RUNS interleaved runs of $BENCH_DURATION"
echo "load average at start: $(cut -d" " -f1-3 /proc/loadavg)"
printf '%-44s %12s %16s\n' "kept connections on both sides" "req/s" "median ms"
for c in 1 16; do
  PB_TPS=() PB_LAT=() W_RPS=() W_LAT=()
  for ((i = 0; i < RUNS; i++)); do
    run_pgbench extended "$c"
    ID_RANGE=100000 run_wrk "$c" "$BENCH_TMP/random.lua" /item/
  done
  pb_tps=$(bench_median "${PB_TPS[@]}") pb_lat=$(bench_median "${PB_LAT[@]}")
  act_rps=$(bench_median "${W_RPS[@]}") act_lat=$(bench_median "${W_LAT[@]}")
  W_RPS=() W_LAT=()
  for ((i = 0; i < RUNS; i++)); do run_wrk "$c" "$BENCH_TMP/fixed.lua" /hit; done
  printf '%-44s %12s %16s\n' "pgbench -M extended  c=$c" "$pb_tps" "$pb_lat"
  printf '%-44s %12s %16s\n' "query action, no cache c=$c" "$act_rps" "$act_lat"
  printf '%-44s %12s %16s\n' "cached allow answer (HTTP floor) c=$c" "$(bench_median "${W_RPS[@]}")" "$(bench_median "${W_LAT[@]}")"
  printf '  c=%d: throughput %s x pgbench; median %s ms over pgbench\n' "$c" "$(bench_ratio "$act_rps" "$pb_tps")" \
    "$(awk -v a="$act_lat" -v b="$pb_lat" 'BEGIN {printf "%.3f", a - b}')"
done
for id in $(seq 1 1000); do curl -sf "http://127.0.0.1:$vk_port/cached/$id" >/dev/null; done
W_RPS=() W_LAT=()
for ((i = 0; i < RUNS; i++)); do ID_RANGE=1000 run_wrk 16 "$BENCH_TMP/random.lua" /cached/; done
cached=$(bench_median "${W_RPS[@]}")
W_RPS=() W_LAT=()
for ((i = 0; i < RUNS; i++)); do run_wrk 16 "$BENCH_TMP/fixed.lua" /hit; done
printf '%-44s %12s\n' "query action, TTL 60 c=16" "$cached"
printf '%-44s %12s   ratio %s\n' "plain cache hit      c=16" "$(bench_median "${W_RPS[@]}")" "$(bench_ratio "$cached" "$(bench_median "${W_RPS[@]}")")"
echo "load average at end: $(cut -d" " -f1-3 /proc/loadavg)"
