#!/usr/bin/env bash
# Shared helpers for the load benchmarks (source it: `. "$(dirname "$0")/lib.sh"`).
# Everything runs on loopback, every load run is bounded (wrk -d 10s by default), and every process
# started through these helpers is stopped when the sourcing script exits.
#
#   bench_require wrk nginx
#   port=$(bench_free_port)
#   bench_nginx_start "$conf_body" "$port" "0,1"       # nginx confined to CPUs 0,1
#   bench_wrk_median 3 "2-7" -c 64 -H 'Connection: close' "http://127.0.0.1:$port/"
#   echo "$BENCH_RPS $BENCH_P99"                        # median requests/s and median p99 (ms)
#   bench_cpu_per_100k "$pid" "$cpu_before" "$BENCH_REQUESTS"
set -u

BENCH_TMP=$(mktemp -d /tmp/vk-bench.XXXXXX)
BENCH_PIDS=()
BENCH_DURATION=${BENCH_DURATION:-10s}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# bench_require CMD... : fails with a message naming what is missing.
bench_require() {
  local missing=() c
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || [[ -x /usr/sbin/$c ]] || missing+=("$c")
  done
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]} (run scripts/install-deps)" >&2
    return 1
  fi
}

# bench_free_port : prints a free loopback TCP port.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bench_wait_port PORT [SECONDS] : waits until something accepts on 127.0.0.1:PORT.
bench_wait_port() {
  local port=$1 secs=${2:-20} i
  for ((i = 0; i < secs * 20; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $port" >&2
  return 1
}

# bench_track PID : stops PID when the script exits.
bench_track() { BENCH_PIDS+=("$1"); }

# bench_cpus_split : sets BENCH_SERVER_CPUS (first two online CPUs) and BENCH_CLIENT_CPUS (the rest).
bench_cpus_split() {
  local n
  n=$(nproc)
  if ((n < 4)); then
    echo "warning: only $n CPUs; server and wrk will share them" >&2
    BENCH_SERVER_CPUS="0"
    BENCH_CLIENT_CPUS="0-$((n - 1))"
    ((n >= 2)) && BENCH_SERVER_CPUS="0,1"
    return 0
  fi
  BENCH_SERVER_CPUS="0,1"
  BENCH_CLIENT_CPUS="2-$((n - 1))"
}

# bench_stop PID : stops a tracked process now (SIGINT, then SIGKILL after 5 s) and forgets it.
bench_stop() {
  local pid=$1 p keep=()
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${BENCH_PIDS[@]}"; do [[ $p == "$pid" ]] || keep+=("$p"); done
  BENCH_PIDS=("${keep[@]}")
}

# bench_raise_nofile N : raises the open-file limit to N (or to the hard limit when lower).
bench_raise_nofile() {
  local want=$1 hard
  hard=$(ulimit -Hn)
  [[ $hard != unlimited ]] && ((hard < want)) && want=$hard
  ulimit -n "$want"
}

# bench_cache_content DIR : writes DIR/bench/small.json (200 bytes) and DIR/bench/page.html (4 KiB),
# readable by the unprivileged nginx workers.
bench_cache_content() {
  local www=$1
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
  chmod 755 "$BENCH_TMP" "$www" "$www/bench"
  chmod 644 "$www/bench/"*
}

# bench_backend_start WWW : the shared origin of the cache benchmarks, one nginx worker serving WWW on
# the client CPUs (it only sees the warm-up misses). Sets BENCH_BACKEND_PORT.
bench_backend_start() {
  BENCH_BACKEND_PORT=$(bench_free_port)
  bench_nginx_start "root $1; types { application/json json; text/html html; } keepalive_timeout 0;" \
    "$BENCH_BACKEND_PORT" "$BENCH_CLIENT_CPUS" 1
}

# bench_mem_kb PID FIELD : sum of a memory figure (kB) over PID and its children: FIELD is VmRSS (from
# status) or Pss (from smaps_rollup, which splits pages shared between nginx's master and workers).
bench_mem_kb() {
  local pid=$1 field=$2 total=0 p v
  for p in "$pid" $(pgrep -P "$pid" 2>/dev/null); do
    if [[ $field == Pss ]]; then
      v=$(awk '$1 == "Pss:" {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
    else
      v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null)
    fi
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# bench_threads PID : the thread count of PID.
bench_threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# bench_nginx_start SERVER_BLOCK_BODY PORT CPUS [WORKERS] [HTTP_EXTRA] [LISTEN_EXTRA] : starts nginx in
# the foreground (tracked) with one server block listening on 127.0.0.1:PORT whose body is
# SERVER_BLOCK_BODY, pinned with taskset; HTTP_EXTRA goes into the http block (e.g. a proxy_cache_path),
# LISTEN_EXTRA into the listen line (e.g. "ssl"). Its files live in $BENCH_TMP/nginx-PORT. Sets
# BENCH_NGINX_PID.
bench_nginx_start() {
  local body=$1 port=$2 cpus=$3 workers=${4:-2} http_extra=${5:-} listen_extra=${6:-}
  local dir="$BENCH_TMP/nginx-$port"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/logs/error.log crit;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  $http_extra
  server {
    listen 127.0.0.1:$port $listen_extra reuseport backlog=16384;
    $body
  }
}
CONF
  taskset -c "$cpus" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout" 2>&1 &
  BENCH_NGINX_PID=$!
  bench_track "$BENCH_NGINX_PID"
  bench_wait_port "$port"
}

# bench_proc_cpu_ticks PID : user+system clock ticks of PID and its threads (/proc/PID/stat fields
# 14 and 15), plus those of its children for a master process like nginx.
bench_proc_cpu_ticks() {
  local pid=$1 total=0 p
  for p in "$pid" $(pgrep -P "$pid" 2>/dev/null); do
    [[ -r /proc/$p/stat ]] || continue
    # The command name (field 2) may contain blanks: cut after its closing parenthesis.
    local rest
    rest=$(sed 's/^.*) //' "/proc/$p/stat")
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# bench_cpu_per_100k PID TICKS_BEFORE REQUESTS : CPU seconds the process used per 100k requests since
# TICKS_BEFORE was taken with bench_proc_cpu_ticks.
bench_cpu_per_100k() {
  local pid=$1 before=$2 reqs=$3 after hz
  after=$(bench_proc_cpu_ticks "$pid")
  hz=$(getconf CLK_TCK)
  python3 -c "r=$reqs; print('%.3f' % (((($after)-($before))/$hz)*100000.0/r if r else 0))"
}

# bench_wrk_once CPUS WRK_ARGS... : one wrk run pinned to CPUS (-d $BENCH_DURATION, --latency added).
# Sets BENCH_ONE_RPS, BENCH_ONE_P99 (ms) and BENCH_ONE_REQUESTS; returns 1 when wrk failed. wrk's error
# counts go to stderr, named by BENCH_LABEL when set.
bench_wrk_once() {
  local cpus=$1
  shift
  local out
  out=$(taskset -c "$cpus" timeout 60 wrk -d "$BENCH_DURATION" --latency "$@" 2>&1) || {
    echo "$out" >&2
    return 1
  }
  BENCH_ONE_RPS=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  BENCH_ONE_REQUESTS=$(awk '/requests in/ {print $1}' <<<"$out")
  BENCH_ONE_P99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  local errs
  errs=$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out")
  [[ -n $errs ]] && echo "  wrk${BENCH_LABEL:+ ($BENCH_LABEL)}: $errs" >&2
  [[ -n $BENCH_ONE_RPS ]]
}

# bench_median NUMBERS... : prints the median.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'
}

# bench_wrk_median RUNS CPUS WRK_ARGS... : RUNS bounded wrk runs; sets BENCH_RPS and BENCH_P99 (medians),
# BENCH_REQUESTS (total requests of all runs) and BENCH_RPS_ALL (each run's figure).
bench_wrk_median() {
  local runs=$1 cpus=$2 i
  shift 2
  local rps=() p99=()
  BENCH_REQUESTS=0
  for ((i = 0; i < runs; i++)); do
    bench_wrk_once "$cpus" "$@" || return 1
    rps+=("$BENCH_ONE_RPS")
    p99+=("$BENCH_ONE_P99")
    BENCH_REQUESTS=$((BENCH_REQUESTS + BENCH_ONE_REQUESTS))
  done
  BENCH_RPS=$(bench_median "${rps[@]}")
  BENCH_P99=$(bench_median "${p99[@]}")
  BENCH_RPS_ALL="${rps[*]}"
}

# bench_ratio A B : prints A / B with two decimals.
bench_ratio() { python3 -c "print('%.2f' % (float('$1')/float('$2')) if float('$2') else 'n/a')"; }

# Starts Velkora from BIN in DIR (which may already hold rules.logic) on a free port, confined to the
# server CPUs: 2 cores, DDoS scoring off, the data engines off; EXTRA is appended to velkora.conf (and
# may override a line above it). Sets vk_port and vk_pid.
bench_velkora_start() {  # BIN DIR [EXTRA]
  local bin=$1 dir=$2 extra=${3:-}
  mkdir -p "$dir"
  vk_port=$(bench_free_port)
  cat >"$dir/velkora.conf" <<CONF
port = $vk_port
admin_port = $(bench_free_port)
backend = 127.0.0.1:9
cpu_cores = 2
ddos_enabled = 0
shm_size_mb = 64
max_entries = 10000
ft_enabled = 0
ac_enabled = 0
graph_enabled = 0
persistence_enabled = 0
analytics_enabled = 0
profiler_enabled = 0
disk_cache_dir = $dir/disk_cache
$extra
CONF
  [[ -f $dir/rules.logic ]] || : >"$dir/rules.logic"
  (cd "$dir" && exec taskset -c "$BENCH_SERVER_CPUS" "$bin" --no-watchdog -c velkora.conf >"$dir/stdout" 2>&1) &
  vk_pid=$!
  bench_track "$vk_pid"
  bench_wait_port "$vk_port" 30
}

# bench_clones_start PID : counts the clone/clone3 calls of PID and of the threads it starts from now
# on (perf tracepoints; root or perf_event_paranoid <= 1). bench_clones_stop sets BENCH_CLONES to the
# count, or to "n/a" when perf could not attach.
bench_clones_start() {
  BENCH_CLONES_OUT="$BENCH_TMP/clones.$1.$RANDOM"
  BENCH_CLONES_PID=""
  command -v perf >/dev/null 2>&1 || return 0
  taskset -c "${BENCH_CLIENT_CPUS:-0}" perf stat -x, -o "$BENCH_CLONES_OUT" \
    -e syscalls:sys_enter_clone3,syscalls:sys_enter_clone -p "$1" >/dev/null 2>&1 &
  BENCH_CLONES_PID=$!
  bench_track "$BENCH_CLONES_PID"
  # perf writes its output file's header once it is attached.
  for _ in $(seq 40); do [[ -s $BENCH_CLONES_OUT ]] && break; sleep 0.05; done
}
bench_clones_stop() {
  BENCH_CLONES="n/a"
  [[ -n $BENCH_CLONES_PID ]] || return 0
  bench_stop "$BENCH_CLONES_PID"
  local n
  n=$(awk -F, '$3 ~ /sys_enter_clone/ && $1 ~ /^[0-9]+$/ {s += $1; k++} END {if (k) print s}' "$BENCH_CLONES_OUT" 2>/dev/null)
  [[ -n $n ]] && BENCH_CLONES=$n
  return 0
}
