#!/usr/bin/env bash
# Proxied answers (no cache involved): Velkora with no cache rule for the path, beside nginx
# `proxy_pass` to an upstream with `keepalive 32` and nginx `proxy_pass` opening a new origin
# connection per request, all in front of one nginx origin serving a 200-byte JSON file and a 4 KiB
# page, with `Connection: close` and with client keep-alive.
#
# The three fronts run side by side, each confined to the same CPUs (the first two: cpu_cores = 2
# for Velkora, two workers for each nginx) while wrk and the origin run on the others. Runs are
# interleaved, the order rotating each round, so a noisy moment on a shared machine favours no
# front. For each case: median requests/s and p99 of RUNS runs (-d $BENCH_DURATION), the front's CPU
# seconds (utime + stime of all its processes, from /proc) per 100k requests over its own runs, and
# the ratios Velkora / nginx. The load average is printed before and after.
#
#   bench/proxy_bench.sh                         # both modes, RUNS=3, 64 connections
#   MODE=close RUNS=5 CONNS=128 bench/proxy_bench.sh
#   RUNS=1 BENCH_DURATION=3s bench/proxy_bench.sh  # smoke run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

RUNS=${RUNS:-3}
MODE=${MODE:-both}
CONNS=${CONNS:-64}
case $MODE in
  close) modes=(close) ;;
  keepalive) modes=(keepalive) ;;
  both) modes=(close keepalive) ;;
  *) echo "MODE is close, keepalive or both" >&2; exit 2 ;;
esac
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require wrk nginx taskset curl
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
bench_raise_nofile 65536
bench_cpus_split
nclient=$(taskset -c "$BENCH_CLIENT_CPUS" nproc)
# The origin gets two of the client CPUs' share of work; wrk the rest of the threads.
WRK_THREADS=${WRK_THREADS:-$((nclient > 3 ? nclient - 2 : 1))}
hz=$(getconf CLK_TCK)

www="$BENCH_TMP/www"
bench_cache_content "$www"
# The origin keeps connections (the keep-alive upstream needs it); it serves every front alike.
origin_port=$(bench_free_port)
bench_nginx_start "root $www; types { application/json json; text/html html; }
    keepalive_timeout 60; keepalive_requests 1000000;" "$origin_port" "$BENCH_CLIENT_CPUS" 2
origin_pid=$BENCH_NGINX_PID

FRONTS=(velkora nginx_ka nginx_new)
declare -A LABEL=([velkora]="Velkora" [nginx_ka]="nginx, upstream keepalive 32" [nginx_new]="nginx, new origin connection")

# start_fronts MODE : the three fronts for MODE, checked; sets PORT[] and PID[].
declare -A PORT PID
start_fronts() {
  local mode=$1 ng_keep vk_keep
  if [[ $mode == keepalive ]]; then
    ng_keep="keepalive_timeout 60; keepalive_requests 1000000;"
    vk_keep="keepalive_timeout = 60
keepalive_requests = 1000000"
  else
    ng_keep="keepalive_timeout 0;"
    vk_keep=""
  fi
  PORT[nginx_ka]=$(bench_free_port)
  bench_nginx_start "$ng_keep
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; }" \
    "${PORT[nginx_ka]}" "$BENCH_SERVER_CPUS" 2 "upstream origin { server 127.0.0.1:$origin_port; keepalive 32; }"
  PID[nginx_ka]=$BENCH_NGINX_PID
  PORT[nginx_new]=$(bench_free_port)
  bench_nginx_start "$ng_keep
    location / { proxy_pass http://127.0.0.1:$origin_port; }" "${PORT[nginx_new]}" "$BENCH_SERVER_CPUS" 2
  PID[nginx_new]=$BENCH_NGINX_PID
  # No rules file: no cache rule matches, every request goes to the origin.
  bench_velkora_start "$VELKORA_BIN" "$BENCH_TMP/velkora-$mode" "backend = 127.0.0.1:$origin_port
$vk_keep"
  PORT[velkora]=$vk_port
  PID[velkora]=$vk_pid

  local f path want got
  for f in "${FRONTS[@]}"; do
    for path in /bench/small.json /bench/page.html; do
      want=$(wc -c <"$www$path")
      got=$(curl -s "http://127.0.0.1:${PORT[$f]}$path" | wc -c)
      [[ $got == "$want" ]] || { echo "$f $path: body of $got bytes, want $want" >&2; exit 1; }
    done
  done
  # Every Velkora answer must come from the origin, not from its cache.
  if curl -s -D - -o /dev/null "http://127.0.0.1:${PORT[velkora]}/bench/small.json" | grep -qi '^X-Powered-By: Velkora'; then
    echo "velkora answers from its cache: not a proxy benchmark" >&2
    exit 1
  fi
  if [[ $mode == keepalive ]]; then
    for f in "${FRONTS[@]}"; do
      curl -sv -o /dev/null -o /dev/null "http://127.0.0.1:${PORT[$f]}/bench/small.json" \
        "http://127.0.0.1:${PORT[$f]}/bench/small.json" 2>&1 | grep -q 'Re-using existing connection' ||
        { echo "$f closes kept client connections" >&2; exit 1; }
    done
  fi
}

stop_fronts() {
  local f
  for f in "${FRONTS[@]}"; do bench_stop "${PID[$f]}"; done
}

fmt_int() { python3 -c "print(f'{round(float(\"$1\")):,}'.replace(',', ' '))"; }

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "fronts on CPUs $BENCH_SERVER_CPUS; origin (nginx, 2 workers) and wrk -t $WRK_THREADS -c $CONNS on" \
  "$BENCH_CLIENT_CPUS; $BENCH_DURATION per run, medians of $RUNS interleaved rounds"
declare -A RPS P99 CPU
table=()
for mode in "${modes[@]}"; do
  start_fronts "$mode"
  if [[ $mode == keepalive ]]; then close_hdr=(); else close_hdr=(-H 'Connection: close'); fi
  for obj in small.json page.html; do
    echo
    echo "== $([[ $mode == keepalive ]] && echo keep-alive || echo 'Connection: close'), $obj, $CONNS connections"
    printf '%-34s %12s %10s %14s\n' front "req/s" "p99 ms" "cpu s/100k"
    declare -A runs_rps=() runs_p99=() ticks=() reqs=()
    for ((run = 0; run < RUNS; run++)); do
      for ((k = 0; k < ${#FRONTS[@]}; k++)); do
        f=${FRONTS[$(((run + k) % ${#FRONTS[@]}))]}
        kill -0 "${PID[$f]}" 2>/dev/null || { echo "$f is gone" >&2; exit 1; }
        before=$(bench_proc_cpu_ticks "${PID[$f]}")
        BENCH_LABEL="$f, $obj" bench_wrk_once "$BENCH_CLIENT_CPUS" -t "$WRK_THREADS" -c "$CONNS" "${close_hdr[@]}" \
          "http://127.0.0.1:${PORT[$f]}/bench/$obj"
        after=$(bench_proc_cpu_ticks "${PID[$f]}")
        kill -0 "${PID[$f]}" 2>/dev/null || { echo "$f ended during a run" >&2; exit 1; }
        ((BENCH_ONE_REQUESTS > 0)) || { echo "$f answered no request" >&2; exit 1; }
        runs_rps[$f]="${runs_rps[$f]:-} $BENCH_ONE_RPS"
        runs_p99[$f]="${runs_p99[$f]:-} $BENCH_ONE_P99"
        ticks[$f]=$((${ticks[$f]:-0} + after - before))
        reqs[$f]=$((${reqs[$f]:-0} + BENCH_ONE_REQUESTS))
      done
    done
    kb="$mode.$obj"
    for f in "${FRONTS[@]}"; do
      # shellcheck disable=SC2086
      RPS[$kb.$f]=$(bench_median ${runs_rps[$f]})
      # shellcheck disable=SC2086
      P99[$kb.$f]=$(bench_median ${runs_p99[$f]})
      CPU[$kb.$f]=$(python3 -c "print('%.2f' % (${ticks[$f]} / $hz * 100000.0 / ${reqs[$f]}))")
      printf '%-34s %12s %10s %14s   (runs:%s)\n' "${LABEL[$f]}" "${RPS[$kb.$f]}" "${P99[$kb.$f]}" "${CPU[$kb.$f]}" \
        "${runs_rps[$f]}"
    done
    cell() { echo "$(fmt_int "${RPS[$kb.$1]}") req/s, p99 ${P99[$kb.$1]} ms, ${CPU[$kb.$1]} CPU s/100k"; }
    ratio() {
      echo "$(bench_ratio "${RPS[$kb.velkora]}" "${RPS[$kb.$1]}") (p99 $(bench_ratio "${P99[$kb.velkora]}" "${P99[$kb.$1]}"), CPU $(bench_ratio "${CPU[$kb.velkora]}" "${CPU[$kb.$1]}"))"
    }
    echo "Velkora / nginx keepalive 32: $(ratio nginx_ka); Velkora / nginx new connection: $(ratio nginx_new)"
    what=$([[ $obj == small.json ]] && echo "200-byte JSON" || echo "4 KiB page")
    how=$([[ $mode == keepalive ]] && echo "keep-alive" || echo "close")
    table+=("| proxied, $what, $how, $CONNS conns | $(cell velkora) | $(cell nginx_ka) | $(cell nginx_new) | $(ratio nginx_ka) | $(ratio nginx_new) |")
  done
  stop_fronts
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Table (ratios are Velkora / nginx: throughput, then p99 and CPU per request, lower is better):"
echo
echo "| Case | Velkora | nginx, upstream keepalive 32 | nginx, new origin connection | Velkora / nginx keepalive | Velkora / nginx new connection |"
echo "| --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${table[@]}"
