#!/usr/bin/env bash
# Static files and rule answers with "Connection: close": a 4 KiB file through a "file" rule and a
# "deny" rule answer, beside nginx serving the same file (and the same 403) with keepalive_timeout 0,
# in the same run. Both servers are confined to the same 2 CPUs with taskset; wrk runs on the others.
#
#   bench/static_bench.sh [RUNS]          # default 3 runs of 10 s per case, alternating the servers
#   VELKORA_BIN=build/velkora WRK_CONNS=128 bench/static_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

runs=${1:-3}
bin=${VELKORA_BIN:-$root/build/velkora}
conns=${WRK_CONNS:-128}
[[ -x $bin ]] || { echo "no velkora binary at $bin (scripts/build first)" >&2; exit 1; }
bench_require wrk nginx taskset curl
bench_cpus_split
threads=$(($(nproc) - 2))
((threads < 1)) && threads=1

# The same 4 KiB file for both servers.
docroot="$BENCH_TMP/www"
mkdir -p "$docroot"
head -c 4096 /dev/urandom | base64 -w 76 | head -c 4096 >"$docroot/file4k.txt"
# nginx workers run as an unprivileged user: the temporary tree must be readable to them.
chmod 755 "$BENCH_TMP" "$docroot"
chmod 644 "$docroot/file4k.txt"

nginx_port=$(bench_free_port)
bench_nginx_start "keepalive_timeout 0; sendfile on; tcp_nopush on;
    location = /denied { return 403 \"Forbidden\n\"; }
    location / { root $docroot; }" "$nginx_port" "$BENCH_SERVER_CPUS" 2

# Velkora: 2 cores, DDoS scoring off, one "file" rule and one "deny" rule.
vk_dir="$BENCH_TMP/velkora"
mkdir -p "$vk_dir"
cat >"$vk_dir/rules.logic" <<RULES
RULE: static file
  PATTERN: /file4k.txt
  ACTION: file
  ROOT: $docroot
RULE: deny
  PATTERN: /denied
  ACTION: deny
  STATUS: 403
  MESSAGE: Forbidden
RULES
bench_velkora_start "$bin" "$vk_dir"

for url in "http://127.0.0.1:$vk_port/file4k.txt" "http://127.0.0.1:$nginx_port/file4k.txt"; do
  curl -sf "$url" | cmp -s - "$docroot/file4k.txt" || { echo "$url does not serve the file" >&2; exit 1; }
done
for url in "http://127.0.0.1:$vk_port/denied" "http://127.0.0.1:$nginx_port/denied"; do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$url") == 403 ]] || { echo "$url does not answer 403" >&2; exit 1; }
done

echo "server CPUs: $BENCH_SERVER_CPUS, wrk CPUs: $BENCH_CLIENT_CPUS, wrk -t $threads -c $conns -d $BENCH_DURATION"
wrk_args=(-t "$threads" -c "$conns" -H 'Connection: close')

# Both servers must still be up; otherwise show why Velkora ended.
check_alive() {
  if ! kill -0 "$vk_pid" 2>/dev/null; then
    echo "velkora is gone; last output:" >&2
    tail -30 "$vk_dir/stdout" >&2
    exit 1
  fi
  kill -0 "$BENCH_NGINX_PID" 2>/dev/null || { echo "nginx is gone" >&2; exit 1; }
}

# run_case NAME PATH : alternating runs against both servers; prints medians and the ratio.
run_case() {
  local name=$1 path=$2 i vk=() ng=()
  for ((i = 1; i <= runs; i++)); do
    check_alive
    bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "http://127.0.0.1:$vk_port$path"
    vk+=("$BENCH_ONE_RPS")
    echo "  $name run $i velkora: $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
    bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "http://127.0.0.1:$nginx_port$path"
    ng+=("$BENCH_ONE_RPS")
    echo "  $name run $i nginx:   $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
  done
  local vm nm
  vm=$(bench_median "${vk[@]}")
  nm=$(bench_median "${ng[@]}")
  echo "$name: velkora median $vm req/s, nginx median $nm req/s, ratio velkora/nginx $(bench_ratio "$vm" "$nm")"
}

run_case "4 KiB file" /file4k.txt
run_case "deny rule" /denied
