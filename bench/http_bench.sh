#!/usr/bin/env bash
# Cheapest complete answer of the request pipeline (the /api/ catch-all search answer) with
# "Connection: close", beside nginx answering a fixed 200 with keepalive_timeout 0, in the same run.
# Both servers are confined to the same 2 CPUs with taskset; wrk runs on the other CPUs.
#
#   bench/http_bench.sh [RUNS]           # default 3 runs of 10 s each, alternating the servers
#   VELKORA_BIN=build/velkora WRK_CONNS=128 bench/http_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

runs=${1:-3}
bin=${VELKORA_BIN:-$root/build/velkora}
conns=${WRK_CONNS:-128}
[[ -x $bin ]] || { echo "no velkora binary at $bin (scripts/build first)" >&2; exit 1; }
bench_require wrk nginx taskset
bench_cpus_split
threads=$(($(nproc) - 2))
((threads < 1)) && threads=1

# nginx: two workers, no keep-alive, a fixed 200.
nginx_port=$(bench_free_port)
bench_nginx_start 'keepalive_timeout 0; location / { default_type application/json; return 200 "{\"data\":[],\"total\":0,\"page\":1,\"per_page\":20}"; }' \
  "$nginx_port" "$BENCH_SERVER_CPUS" 2

# Velkora: 2 cores, DDoS scoring off, no rules, nothing else enabled.
bench_velkora_start "$bin" "$BENCH_TMP/velkora"

vk_url="http://127.0.0.1:$vk_port/api/x?q=1"
nginx_url="http://127.0.0.1:$nginx_port/api/x?q=1"
curl -sf "$vk_url" | grep -q '"per_page":20' || { echo "velkora does not give the search answer" >&2; exit 1; }
curl -sf "$nginx_url" | grep -q '"per_page":20' || { echo "nginx does not answer" >&2; exit 1; }

echo "server CPUs: $BENCH_SERVER_CPUS, wrk CPUs: $BENCH_CLIENT_CPUS, wrk -t $threads -c $conns -d $BENCH_DURATION"
vk_rps=() ng_rps=() vk_p99=() ng_p99=()
vk_reqs=0 ng_reqs=0
vk_ticks=0 ng_ticks=0
wrk_args=(-t "$threads" -c "$conns" -H 'Connection: close')
for ((i = 1; i <= runs; i++)); do
  t0=$(bench_proc_cpu_ticks "$vk_pid")
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "$vk_url"
  vk_ticks=$((vk_ticks + $(bench_proc_cpu_ticks "$vk_pid") - t0))
  vk_rps+=("$BENCH_ONE_RPS") vk_p99+=("$BENCH_ONE_P99") vk_reqs=$((vk_reqs + BENCH_ONE_REQUESTS))
  echo "run $i velkora: $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
  t0=$(bench_proc_cpu_ticks "$BENCH_NGINX_PID")
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "$nginx_url"
  ng_ticks=$((ng_ticks + $(bench_proc_cpu_ticks "$BENCH_NGINX_PID") - t0))
  ng_rps+=("$BENCH_ONE_RPS") ng_p99+=("$BENCH_ONE_P99") ng_reqs=$((ng_reqs + BENCH_ONE_REQUESTS))
  echo "run $i nginx:   $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
done

vk_med=$(bench_median "${vk_rps[@]}")
ng_med=$(bench_median "${ng_rps[@]}")
hz=$(getconf CLK_TCK)
cpu100k() { python3 -c "print('%.2f' % ($1/$hz*100000.0/$2 if $2 else 0))"; }
echo
echo "velkora median: $vk_med req/s (p99 $(bench_median "${vk_p99[@]}") ms, CPU $(cpu100k $vk_ticks $vk_reqs) s/100k req)"
echo "nginx   median: $ng_med req/s (p99 $(bench_median "${ng_p99[@]}") ms, CPU $(cpu100k $ng_ticks $ng_reqs) s/100k req)"
echo "ratio velkora/nginx: $(bench_ratio "$vk_med" "$ng_med")"
