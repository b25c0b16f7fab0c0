#!/usr/bin/env bash
# Cache-hit throughput: Velkora against nginx proxy_cache and Varnish, all on loopback in one run, in
# front of one shared backend (nginx serving the files), with one request per connection
# (`Connection: close`) and with kept connections.
#
# Each server under test is confined to the same CPUs (the first two; cpu_cores = 2 for Velkora,
# two nginx workers, varnishd under taskset) while wrk runs on the others, so the figures are
# server-bound. Caches are warmed first. For a 200-byte JSON answer and a 4 KiB page: median
# requests/s and p99 of RUNS wrk runs (-d $BENCH_DURATION), each server's CPU seconds per 100k
# requests, and the ratios Velkora / nginx and Velkora / Varnish. The servers are started afresh for
# each mode: the close runs use today's defaults (keep-alive off in Velkora and nginx), the keep-alive
# runs Velkora with keepalive_timeout/keepalive_requests and nginx with its keep-alive on (both with a
# request limit no run reaches); Varnish is the same in both.
#
#   bench/cache_bench.sh                          # both modes; VELKORA_BIN defaults to build/velkora
#   MODE=close RUNS=5 bench/cache_bench.sh        # close runs only, at CLOSE_CONNS (64)
#   MODE=keepalive KEEP_CONNS="64 1000" bench/cache_bench.sh
#   RUNS=1 BENCH_DURATION=3s bench/cache_bench.sh # smoke run
# The memory of idle kept connections is measured by bench/idle_conns.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

RUNS=${RUNS:-3}
MODE=${MODE:-both}
[[ ${KEEPALIVE:-0} == 1 ]] && MODE=keepalive # the earlier spelling
CLOSE_CONNS=${CLOSE_CONNS:-${CONNS:-64}}
KEEP_CONNS=${KEEP_CONNS:-64 1000}
case $MODE in
  close) modes=(close) ;;
  keepalive) modes=(keepalive) ;;
  both) modes=(close keepalive) ;;
  *) echo "MODE is close, keepalive or both" >&2; exit 2 ;;
esac
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require wrk nginx varnishd taskset curl
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
# 1,000 kept connections: wrk, nginx's workers and Velkora each hold one descriptor per connection.
bench_raise_nofile 65536
bench_cpus_split
nclient=$(taskset -c "$BENCH_CLIENT_CPUS" nproc)
WRK_THREADS=${WRK_THREADS:-$nclient}
hz=$(getconf CLK_TCK)

www="$BENCH_TMP/www"
bench_cache_content "$www"
bench_backend_start "$www"
be_port=$BENCH_BACKEND_PORT

# start_servers MODE : nginx proxy_cache, Varnish and Velkora for MODE, warmed and checked.
start_servers() {
  local mode=$1 ng_keep vk_keep
  if [[ $mode == keepalive ]]; then
    ng_keep="keepalive_timeout 60; keepalive_requests 1000000;"
    vk_keep="keepalive_timeout = 60
keepalive_requests = 1000000"
  else
    ng_keep="keepalive_timeout 0;"
    vk_keep=""
  fi

  ng_port=$(bench_free_port)
  local ng_cache="$BENCH_TMP/nginx-$ng_port/cache"
  mkdir -p "$ng_cache"
  bench_nginx_start "$ng_keep
    location / { proxy_pass http://127.0.0.1:$be_port; proxy_cache vkbench; proxy_cache_valid 200 1h; }" \
    "$ng_port" "$BENCH_SERVER_CPUS" 2 "proxy_cache_path $ng_cache keys_zone=vkbench:16m levels=1:2 inactive=1h;"
  ng_pid=$BENCH_NGINX_PID

  vn_port=$(bench_free_port)
  local vn_dir="$BENCH_TMP/varnish-$mode"
  mkdir -p "$vn_dir"
  taskset -c "$BENCH_SERVER_CPUS" varnishd -F -n "$vn_dir" -a "127.0.0.1:$vn_port" -b "127.0.0.1:$be_port" \
    -s malloc,128m -t 3600 -p thread_pools=2 >"$vn_dir/varnish.log" 2>&1 &
  vn_pid=$!
  bench_track "$vn_pid"
  bench_wait_port "$vn_port" 30

  bench_velkora_start "$VELKORA_BIN" "$BENCH_TMP/velkora-$mode" "backend = 127.0.0.1:$be_port
cache_mode = all
$vk_keep"

  # Warm every cache (twice: the second answer must already be a hit) and check the bodies.
  local port path want got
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
  # In keep-alive mode every server must really keep the connection: curl reuses it for a second URL.
  if [[ $mode == keepalive ]]; then
    for port in $ng_port $vn_port $vk_port; do
      curl -sv -o /dev/null -o /dev/null "http://127.0.0.1:$port/bench/small.json" \
        "http://127.0.0.1:$port/bench/small.json" 2>&1 | grep -q 'Re-using existing connection' ||
        { echo "port $port closes kept connections (is keep-alive in this build?)" >&2; exit 1; }
    done
  fi
}

stop_servers() {
  bench_stop "$vk_pid"
  bench_stop "$vn_pid"
  bench_stop "$ng_pid"
}

fmt_int() { python3 -c "print(f'{round(float(\"$1\")):,}'.replace(',', ' '))"; }

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on CPUs $BENCH_SERVER_CPUS, wrk -t $WRK_THREADS on $BENCH_CLIENT_CPUS, $BENCH_DURATION per run, medians of $RUNS"
declare -A RPS P99 CPU
table=()
for mode in "${modes[@]}"; do
  start_servers "$mode"
  if [[ $mode == keepalive ]]; then conns_list=$KEEP_CONNS close_hdr=(); else conns_list=$CLOSE_CONNS close_hdr=(-H 'Connection: close'); fi
  vk_threads_before=$(bench_threads "$vk_pid")
  bench_clones_start "$vk_pid"
  for conns in $conns_list; do
    echo
    echo "== $([[ $mode == keepalive ]] && echo keep-alive || echo 'Connection: close'), $conns connections"
    printf '%-12s %-8s %12s %10s %14s\n' object server "req/s" "p99 ms" "cpu s/100k"
    for obj in small.json page.html; do
      declare -A runs_rps=() runs_p99=() ticks=() reqs=()
      # Runs are interleaved and the order rotates each round, so a noisy moment on a shared machine
      # or a position in the round favours no server; CPU is counted over each server's own runs only.
      order=(velkora nginx varnish)
      for ((run = 0; run < RUNS; run++)); do
        for ((k = 0; k < 3; k++)); do
          srv=${order[$(((run + k) % 3))]}
          case $srv in
            velkora) port=$vk_port pid=$vk_pid ;;
            nginx) port=$ng_port pid=$ng_pid ;;
            varnish) port=$vn_port pid=$vn_pid ;;
          esac
          kill -0 "$pid" 2>/dev/null || { echo "$srv is gone" >&2; exit 1; }
          before=$(bench_proc_cpu_ticks "$pid")
          BENCH_LABEL="$srv, $obj" bench_wrk_once "$BENCH_CLIENT_CPUS" -t "$WRK_THREADS" -c "$conns" "${close_hdr[@]}" \
            "http://127.0.0.1:$port/bench/$obj"
          after=$(bench_proc_cpu_ticks "$pid")
          kill -0 "$pid" 2>/dev/null || { echo "$srv ended during a run" >&2; exit 1; }
          ((BENCH_ONE_REQUESTS > 0)) || { echo "$srv answered no request" >&2; exit 1; }
          runs_rps[$srv]="${runs_rps[$srv]:-} $BENCH_ONE_RPS"
          runs_p99[$srv]="${runs_p99[$srv]:-} $BENCH_ONE_P99"
          ticks[$srv]=$((${ticks[$srv]:-0} + after - before))
          reqs[$srv]=$((${reqs[$srv]:-0} + BENCH_ONE_REQUESTS))
        done
      done
      key_base="$mode.$conns.$obj"
      for srv in velkora nginx varnish; do
        key="$key_base.$srv"
        # shellcheck disable=SC2086
        RPS[$key]=$(bench_median ${runs_rps[$srv]})
        # shellcheck disable=SC2086
        P99[$key]=$(bench_median ${runs_p99[$srv]})
        CPU[$key]=$(python3 -c "print('%.2f' % (${ticks[$srv]} / $hz * 100000.0 / ${reqs[$srv]}))")
        printf '%-12s %-8s %12s %10s %14s   (runs:%s)\n' "$obj" "$srv" "${RPS[$key]}" "${P99[$key]}" \
          "${CPU[$key]}" "${runs_rps[$srv]}"
      done
      cell() { echo "$(fmt_int "${RPS[$key_base.$1]}") req/s, p99 ${P99[$key_base.$1]} ms, ${CPU[$key_base.$1]} CPU s/100k"; }
      ratio() {
        echo "$(bench_ratio "${RPS[$key_base.velkora]}" "${RPS[$key_base.$1]}") (p99 $(bench_ratio "${P99[$key_base.velkora]}" "${P99[$key_base.$1]}"), CPU $(bench_ratio "${CPU[$key_base.velkora]}" "${CPU[$key_base.$1]}"))"
      }
      what=$([[ $obj == small.json ]] && echo "200-byte JSON" || echo "4 KiB page")
      how=$([[ $mode == keepalive ]] && echo "keep-alive" || echo "close")
      table+=("| cache hit, $what, $how, $conns conns | $(cell velkora) | $(cell nginx) | $(cell varnish) | $(ratio nginx) | $(ratio varnish) |")
    done
  done
  bench_clones_stop
  echo "velkora threads: $vk_threads_before before the $mode runs, $(bench_threads "$vk_pid") after;" \
    "threads created during them (clone calls): $BENCH_CLONES"
  stop_servers
done

echo
echo "Table (ratios are Velkora / other: throughput, then p99 and CPU per request, lower is better):"
echo
echo "| Case | Velkora | nginx | Varnish | Velkora / nginx | Velkora / Varnish |"
echo "| --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${table[@]}"
