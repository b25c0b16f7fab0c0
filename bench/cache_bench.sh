#!/usr/bin/env bash
# Cache-hit throughput with `Connection: close`: Velkora against nginx proxy_cache and Varnish, all on
# loopback in one run, in front of one shared backend (nginx serving the files).
#
# Each server under test is confined to the same CPUs (the first two; cpu_cores = 2 for Velkora,
# two nginx workers, varnishd under taskset) while wrk runs on the others, so the figures are
# server-bound. Caches are warmed first. For a 200-byte JSON answer and a 4 KiB page: median
# requests/s and p99 of RUNS wrk runs (-d $BENCH_DURATION), each server's CPU seconds per 100k
# requests, and the ratios Velkora / nginx and Velkora / Varnish.
#
# KEEPALIVE=1: the same with kept connections (wrk without the close header, Velkora with
# keepalive_timeout, nginx with its keep-alive on, Varnish as it is) at each of CONNS_LIST; then the
# memory of IDLE_CONNS idle kept connections (default 10000) held open to Velkora and to nginx
# (resident memory of the server's processes with and without them).
#
#   bench/cache_bench.sh                      # VELKORA_BIN defaults to build/velkora
#   RUNS=3 BENCH_DURATION=10s CONNS=64 bench/cache_bench.sh
#   KEEPALIVE=1 RUNS=5 CONNS_LIST="64 1000" bench/cache_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

RUNS=${RUNS:-3}
CONNS=${CONNS:-64}
KEEPALIVE=${KEEPALIVE:-0}
IDLE_CONNS=${IDLE_CONNS:-10000}
if [[ $KEEPALIVE == 1 ]]; then
  CONNS_LIST=${CONNS_LIST:-64 1000}
  ng_keep="keepalive_timeout 65;"
  vk_keep="keepalive_timeout = 65"
  close_hdr=()
else
  CONNS_LIST=${CONNS_LIST:-$CONNS}
  ng_keep="keepalive_timeout 0;"
  vk_keep=""
  close_hdr=(-H 'Connection: close')
fi
ulimit -n 65536 2>/dev/null || true
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require wrk nginx varnishd taskset curl
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
bench_cpus_split
nclient=$(taskset -c "$BENCH_CLIENT_CPUS" nproc)
WRK_THREADS=${WRK_THREADS:-$nclient}

# ---- content and the shared backend ----
www="$BENCH_TMP/www"
mkdir -p "$www/bench"
python3 - "$www/bench" <<'PY'
import json, sys
d = sys.argv[1]
doc = {"id": 12345, "name": "velkora cache benchmark", "tags": ["a", "b", "c"], "ok": True, "pad": ""}
doc["pad"] = "x" * (200 - len(json.dumps(doc, separators=(",", ":"))))
s = json.dumps(doc, separators=(",", ":"))
assert len(s) == 200, len(s)
open(f"{d}/small.json", "w").write(s)
row = "<p>" + "velkora " * 12 + "</p>\n"
page = "<!doctype html><html><head><title>bench</title></head><body>\n"
while len(page) + len(row) + 15 <= 4096:
    page += row
page += "</body></html>\n"
page += " " * (4096 - len(page))
assert len(page) == 4096
open(f"{d}/page.html", "w").write(page)
PY

be_port=$(bench_free_port)
bench_nginx_start "root $www; types { application/json json; text/html html; } keepalive_timeout 0;" \
  "$be_port" "$BENCH_CLIENT_CPUS" 1
be_pid=$BENCH_NGINX_PID

# ---- nginx proxy_cache ----
ng_port=$(bench_free_port)
ng_cache="$BENCH_TMP/nginx-$ng_port/cache"
mkdir -p "$ng_cache"
bench_nginx_start "$ng_keep
    location / { proxy_pass http://127.0.0.1:$be_port; proxy_cache vkbench; proxy_cache_valid 200 1h; }" \
  "$ng_port" "$BENCH_SERVER_CPUS" 2 "proxy_cache_path $ng_cache keys_zone=vkbench:16m levels=1:2 inactive=1h;"
ng_pid=$BENCH_NGINX_PID

# ---- Varnish ----
vn_port=$(bench_free_port)
vn_dir="$BENCH_TMP/varnish"
mkdir -p "$vn_dir"
chmod 755 "$BENCH_TMP"
taskset -c "$BENCH_SERVER_CPUS" varnishd -F -n "$vn_dir" -a "127.0.0.1:$vn_port" -b "127.0.0.1:$be_port" \
  -s malloc,128m -t 3600 -p thread_pools=2 >"$BENCH_TMP/varnish.log" 2>&1 &
vn_pid=$!
bench_track "$vn_pid"
bench_wait_port "$vn_port" 30

# ---- Velkora ----
vk_dir="$BENCH_TMP/velkora"
bench_velkora_start "$VELKORA_BIN" "$vk_dir" "backend = 127.0.0.1:$be_port
cache_mode = all
$vk_keep"

# Warm every cache (twice: the second answer must already be a hit) and check the bodies.
for port in $ng_port $vn_port $vk_port; do
  for path in /bench/small.json /bench/page.html; do
    curl -s -o /dev/null "http://127.0.0.1:$port$path"
    curl -s -o /dev/null "http://127.0.0.1:$port$path"
    want=$(wc -c <"$www$path")
    got=$(curl -s "http://127.0.0.1:$port$path" | wc -c)
    [[ $got == "$want" ]] || { echo "port $port $path: body of $got bytes, want $want" >&2; exit 1; }
  done
done
curl -s -D - -o /dev/null "http://127.0.0.1:$vk_port/bench/small.json" | grep -qi '^X-Powered-By: Velkora' ||
  { echo "velkora does not answer from its cache" >&2; exit 1; }

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "mode: $([[ $KEEPALIVE == 1 ]] && echo keep-alive || echo 'Connection: close'); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for CONNS in $CONNS_LIST; do
echo "servers on CPUs $BENCH_SERVER_CPUS, wrk on $BENCH_CLIENT_CPUS (-t $WRK_THREADS -c $CONNS, $BENCH_DURATION, $RUNS runs)"
printf '%-12s %-8s %12s %10s %14s\n' object server "req/s" "p99 ms" "cpu s/100k"

# Runs are interleaved (velkora, nginx, varnish, velkora, ...) so a noisy moment on a shared
# machine hits every server alike; CPU is counted over each server's own runs only.
declare -A RPS P99 CPU
for obj in small.json page.html; do
  declare -A runs_rps=() runs_p99=() ticks=() reqs=()
  for ((run = 0; run < RUNS; run++)); do
    for srv in velkora nginx varnish; do
      case $srv in
        velkora) port=$vk_port pid=$vk_pid ;;
        nginx) port=$ng_port pid=$ng_pid ;;
        varnish) port=$vn_port pid=$vn_pid ;;
      esac
      before=$(bench_proc_cpu_ticks "$pid")
      bench_wrk_once "$BENCH_CLIENT_CPUS" -t "$WRK_THREADS" -c "$CONNS" "${close_hdr[@]}" \
        "http://127.0.0.1:$port/bench/$obj"
      after=$(bench_proc_cpu_ticks "$pid")
      runs_rps[$srv]="${runs_rps[$srv]:-} $BENCH_ONE_RPS"
      runs_p99[$srv]="${runs_p99[$srv]:-} $BENCH_ONE_P99"
      ticks[$srv]=$((${ticks[$srv]:-0} + after - before))
      reqs[$srv]=$((${reqs[$srv]:-0} + BENCH_ONE_REQUESTS))
    done
  done
  for srv in velkora nginx varnish; do
    # shellcheck disable=SC2086
    RPS[$obj.$srv]=$(bench_median ${runs_rps[$srv]})
    # shellcheck disable=SC2086
    P99[$obj.$srv]=$(bench_median ${runs_p99[$srv]})
    CPU[$obj.$srv]=$(python3 -c "print('%.3f' % (${ticks[$srv]} / $(getconf CLK_TCK) * 100000.0 / ${reqs[$srv]}))")
    printf '%-12s %-8s %12s %10s %14s   (runs:%s)\n' "$obj" "$srv" "${RPS[$obj.$srv]}" "${P99[$obj.$srv]}" \
      "${CPU[$obj.$srv]}" "${runs_rps[$srv]}"
  done
done

echo
echo "ratios (Velkora / other): throughput, p99 (lower is better), CPU per request (lower is better)"
for obj in small.json page.html; do
  for other in nginx varnish; do
    printf '%-12s vs %-8s rps %s   p99 %s   cpu %s\n' "$obj" "$other" \
      "$(bench_ratio "${RPS[$obj.velkora]}" "${RPS[$obj.$other]}")" \
      "$(bench_ratio "${P99[$obj.velkora]}" "${P99[$obj.$other]}")" \
      "$(bench_ratio "${CPU[$obj.velkora]}" "${CPU[$obj.$other]}")"
  done
done
done

# ---- memory of idle kept connections ----
# Resident memory (kB) of a server's processes; nginx's master and workers together.
rss_kb() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" 2>/dev/null); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
if [[ $KEEPALIVE == 1 && $IDLE_CONNS -gt 0 ]]; then
  echo
  echo "memory of $IDLE_CONNS idle kept connections (one request each, then idle)"
  for srv in velkora nginx; do
    case $srv in
      velkora) port=$vk_port pid=$vk_pid ;;
      nginx) port=$ng_port pid=$ng_pid ;;
    esac
    before=$(rss_kb "$pid")
    threads_before=$(ls /proc/$vk_pid/task | wc -l)
    # Holds the connections until told to stop on stdin; prints "ready N" once N are idle.
    cat >"$BENCH_TMP/hold.py" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
req = b"GET /bench/small.json HTTP/1.1\r\nHost: b\r\n\r\n"
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 200:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    held.append(s)
print("ready", len(held), flush=True)
sys.stdin.readline()
PY
    coproc HOLD { python3 "$BENCH_TMP/hold.py" "$port" "$IDLE_CONNS"; }
    hold_in=${HOLD[1]}
    read -r _ held <&"${HOLD[0]}"
    sleep 2
    after=$(rss_kb "$pid")
    threads_after=$(ls /proc/$vk_pid/task | wc -l)
    printf '%-8s %6d connections: RSS %d kB -> %d kB, %.2f kB per connection' "$srv" "$held" "$before" "$after" \
      "$(python3 -c "print(($after - $before) / max($held, 1))")"
    [[ $srv == velkora ]] && printf ', threads %d -> %d' "$threads_before" "$threads_after"
    echo
    echo stop >&"$hold_in"
    wait "$HOLD_PID" 2>/dev/null || true
  done
fi
