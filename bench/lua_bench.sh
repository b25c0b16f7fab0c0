#!/usr/bin/env bash
# Lua handlers with "Connection: close": Velkora answering /lua/hello from ./orrin/main.lua beside
# nginx with its Lua module (content_by_lua_block { ngx.say("hello") }) and nginx's plain
# `return 200` as a floor, in one run. Servers are confined to the same 2 CPUs (cpu_cores = 2; two
# nginx workers) and wrk runs on the others; runs alternate. Prints the median requests/s of RUNS
# runs per server, the ratio Velkora / nginx+Lua and each server's CPU seconds per 100k requests.
#
#   bench/lua_bench.sh [RUNS]          # default 5 runs of 10 s each, per server
#   VELKORA_BIN=build/velkora WRK_CONNS=128 bench/lua_bench.sh 5
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

runs=${1:-5}
bin=${VELKORA_BIN:-$root/build/velkora}
conns=${WRK_CONNS:-128}
[[ -x $bin ]] || { echo "no velkora binary at $bin (build first)" >&2; exit 1; }
bench_require wrk nginx taskset curl
[[ -f /usr/lib/nginx/modules/ngx_http_lua_module.so ]] || {
  echo "missing: libnginx-mod-http-lua (run scripts/install-deps)" >&2
  exit 1
}
bench_cpus_split
threads=$(($(nproc) - 2))
((threads < 1)) && threads=1

# nginx with the Lua module: its own main context, since the module must be loaded there.
ng_port=$(bench_free_port)
ng_dir="$BENCH_TMP/nginx-lua"
mkdir -p "$ng_dir/logs" "$ng_dir/tmp"
chmod 755 "$BENCH_TMP"
cat >"$ng_dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
worker_processes 2;
daemon off;
master_process on;
pid $ng_dir/nginx.pid;
error_log $ng_dir/logs/error.log crit;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $ng_dir/tmp;
  proxy_temp_path $ng_dir/tmp;
  fastcgi_temp_path $ng_dir/tmp;
  uwsgi_temp_path $ng_dir/tmp;
  scgi_temp_path $ng_dir/tmp;
  server {
    listen 127.0.0.1:$ng_port reuseport backlog=16384;
    location = /lua/hello { default_type application/json; content_by_lua_block { ngx.say("hello") } }
    location = /plain { return 200 "hello\n"; }
  }
}
CONF
taskset -c "$BENCH_SERVER_CPUS" nginx -p "$ng_dir" -c "$ng_dir/nginx.conf" >"$ng_dir/logs/stdout" 2>&1 &
ng_pid=$!
bench_track "$ng_pid"
bench_wait_port "$ng_port"

vk_dir="$BENCH_TMP/velkora"
mkdir -p "$vk_dir/orrin"
cat >"$vk_dir/orrin/main.lua" <<'LUA'
function handle_request(path, method, body)
  if path == "/lua/hello" then return "hello" end
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
end
LUA
bench_velkora_start "$bin" "$vk_dir"

[[ $(curl -s "http://127.0.0.1:$vk_port/lua/hello") == hello ]] || { echo "velkora: no Lua answer" >&2; exit 1; }
[[ $(curl -s "http://127.0.0.1:$ng_port/lua/hello") == hello ]] || { echo "nginx: no Lua answer" >&2; exit 1; }

echo "server CPUs: $BENCH_SERVER_CPUS, wrk CPUs: $BENCH_CLIENT_CPUS, wrk -t $threads -c $conns -d $BENCH_DURATION"
wrk_args=(-t "$threads" -c "$conns" -H 'Connection: close')

vk=() ng=() pl=()
vk_reqs=0 ng_reqs=0
vk_cpu=0 ng_cpu=0
hz=$(getconf CLK_TCK)
for ((i = 1; i <= runs; i++)); do
  kill -0 "$vk_pid" 2>/dev/null || { echo "velkora is gone" >&2; tail -20 "$vk_dir/stdout" >&2; exit 1; }
  t0=$(bench_proc_cpu_ticks "$vk_pid")
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "http://127.0.0.1:$vk_port/lua/hello"
  vk_cpu=$((vk_cpu + $(bench_proc_cpu_ticks "$vk_pid") - t0))
  vk+=("$BENCH_ONE_RPS"); vk_reqs=$((vk_reqs + BENCH_ONE_REQUESTS))
  echo "  run $i velkora lua:  $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
  t0=$(bench_proc_cpu_ticks "$ng_pid")
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "http://127.0.0.1:$ng_port/lua/hello"
  ng_cpu=$((ng_cpu + $(bench_proc_cpu_ticks "$ng_pid") - t0))
  ng+=("$BENCH_ONE_RPS"); ng_reqs=$((ng_reqs + BENCH_ONE_REQUESTS))
  echo "  run $i nginx lua:    $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "http://127.0.0.1:$ng_port/plain"
  pl+=("$BENCH_ONE_RPS")
  echo "  run $i nginx return: $BENCH_ONE_RPS req/s"
done
vm=$(bench_median "${vk[@]}")
nm=$(bench_median "${ng[@]}")
pm=$(bench_median "${pl[@]}")
per100k() { python3 -c "print('%.3f' % (($1/$hz)*100000.0/$2 if $2 else 0))"; }
echo "lua hello (Connection: close): velkora median $vm req/s, nginx+lua median $nm req/s," \
  "ratio velkora/nginx+lua $(bench_ratio "$vm" "$nm"); nginx return 200 median $pm req/s"
echo "CPU s per 100k requests: velkora $(per100k "$vk_cpu" "$vk_reqs"), nginx+lua $(per100k "$ng_cpu" "$ng_reqs")"
