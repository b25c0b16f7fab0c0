#!/usr/bin/env bash
# Cost of the telemetry stage on cache hits of a 200-byte JSON entry with `Connection: close`.
#
# Three Velkora instances from the same binary side by side, each confined to the same two CPUs
# (cpu_cores = 2) while wrk runs on the others, in front of one nginx backend:
#   A    analytics and the profiler off
#   B100 analytics on (watch pattern at level full matching the path, User-Agent hashing on) and
#        the profiler on at sampling 100
#   B10  as B100 with the profiler at sampling 10
# Runs alternate (A, B100, B10, A, ...) so a noisy moment on a shared machine hits each alike; the
# medians of RUNS runs and the ratios B / A are printed (goal: B100 >= 0.97 x A).
#
#   bench/telemetry_bench.sh                  # VELKORA_BIN defaults to build/velkora
#   RUNS=5 BENCH_DURATION=10s CONNS=64 bench/telemetry_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

RUNS=${RUNS:-5}
CONNS=${CONNS:-64}
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require wrk nginx taskset curl
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
bench_cpus_split
nclient=$(taskset -c "$BENCH_CLIENT_CPUS" nproc)
WRK_THREADS=${WRK_THREADS:-$nclient}

www="$BENCH_TMP/www"
mkdir -p "$www/bench"
python3 - "$www/bench" <<'PY'
import json, sys
doc = {"id": 12345, "name": "velkora telemetry benchmark", "tags": ["a", "b"], "ok": True, "pad": ""}
doc["pad"] = "x" * (200 - len(json.dumps(doc, separators=(",", ":"))))
s = json.dumps(doc, separators=(",", ":"))
assert len(s) == 200, len(s)
open(f"{sys.argv[1]}/small.json", "w").write(s)
PY
chmod 755 "$BENCH_TMP"  # nginx workers read the files as their own user
be_port=$(bench_free_port)
bench_nginx_start "root $www; types { application/json json; } keepalive_timeout 0;" "$be_port" "$BENCH_CLIENT_CPUS" 1

common="backend = 127.0.0.1:$be_port
cache_mode = all"
telemetry() {  # DIR SAMPLING
  echo "analytics_enabled = 1
analytics_mmap_file = $1/analytics.bin
analytics_mmap_size_mb = 64
analytics_hash_user_agents = 1
analytics_watch = /bench/* full
profiler_enabled = 1
profiler_sampling = $2"
}
declare -A PORT PID
for v in A B100 B10; do
  dir="$BENCH_TMP/$v"
  mkdir -p "$dir"
  case $v in
    A) extra="" ;;
    B100) extra=$(telemetry "$dir" 100) ;;
    B10) extra=$(telemetry "$dir" 10) ;;
  esac
  bench_velkora_start "$VELKORA_BIN" "$dir" "$common
$extra"
  PORT[$v]=$vk_port
  PID[$v]=$vk_pid
done
grep -q "Analytics initialized" "$BENCH_TMP/B100/stdout" || { echo "B100: analytics did not start" >&2; exit 1; }

url_of() { echo "http://127.0.0.1:${PORT[$1]}/bench/small.json"; }
for v in A B100 B10; do
  curl -s -o /dev/null "$(url_of $v)"
  body=$(curl -s -D "$BENCH_TMP/head" "$(url_of $v)")
  [[ ${#body} == 200 ]] || { echo "$v: body of ${#body} bytes: $body" >&2; cat "$BENCH_TMP/head" >&2; exit 1; }
  grep -qi '^X-Powered-By: Velkora' "$BENCH_TMP/head" || { echo "$v: not a cache hit" >&2; exit 1; }
done

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on CPUs $BENCH_SERVER_CPUS, wrk on $BENCH_CLIENT_CPUS (-t $WRK_THREADS -c $CONNS, $BENCH_DURATION, $RUNS runs)"
declare -A runs
for ((run = 0; run < RUNS; run++)); do
  for v in A B100 B10; do
    bench_wrk_once "$BENCH_CLIENT_CPUS" -t "$WRK_THREADS" -c "$CONNS" -H 'Connection: close' "$(url_of $v)"
    runs[$v]="${runs[$v]:-} $BENCH_ONE_RPS"
  done
done
declare -A MED
printf '%-6s %12s   %s\n' variant "median req/s" "runs"
for v in A B100 B10; do
  # shellcheck disable=SC2086
  MED[$v]=$(bench_median ${runs[$v]})
  printf '%-6s %12s  %s\n' "$v" "${MED[$v]}" "${runs[$v]}"
done
# The telemetry really ran: B's analytics counted the benchmark's requests.
admin_b=$(awk '/^admin_port/ {print $3}' "$BENCH_TMP/B100/velkora.conf")
curl -s "http://127.0.0.1:$admin_b/__cv_admin__/analytics/top-routes?limit=1" | grep -q 'small.json' ||
  { echo "B100 recorded nothing" >&2; exit 1; }
echo "ratio B100 / A: $(bench_ratio "${MED[B100]}" "${MED[A]}")   (goal >= 0.97)"
echo "ratio B10  / A: $(bench_ratio "${MED[B10]}" "${MED[A]}")"
