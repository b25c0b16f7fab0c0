#!/usr/bin/env bash
# Memory of idle kept connections: Velkora (keepalive_timeout on) against nginx proxy_cache (keep-alive
# on), both in front of the cache benchmark's backend and confined to the same 2 CPUs, on loopback.
#
# For each server: IDLE_CONNS connections (default 10000) each send one complete request (a cache hit
# of the 200-byte JSON), read the whole answer, then stay open and idle. Reported with none, a tenth
# and all of them held: resident and proportional memory of the server's processes (nginx's master and
# workers summed; PSS splits their shared pages) and Velkora's thread count; the kB per connection is
# the slope from a tenth to all (the first step also holds what a server sets up on first use); and the
# socket buffer memory the kernel charges to the server's ends of the connections (ss skmem:
# r + w + f + o). Both servers also pay one kernel TCP socket and file per connection, the same for
# both (the slab object sizes are printed when /proc/slabinfo is readable).
#
#   bench/idle_conns.sh                     # VELKORA_BIN defaults to build/velkora
#   IDLE_CONNS=2000 bench/idle_conns.sh     # smoke run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

IDLE_CONNS=${IDLE_CONNS:-10000}
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require nginx taskset curl ss
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
# The holder keeps every connection in one process; each server needs as many descriptors.
bench_raise_nofile $((IDLE_CONNS + 1000))
if (($(ulimit -n) < IDLE_CONNS + 100)); then
  echo "open-file limit $(ulimit -n) is too low for $IDLE_CONNS connections (hard limit $(ulimit -Hn))" >&2
  exit 1
fi
bench_cpus_split
first=$((IDLE_CONNS / 10))
((first >= 1)) || { echo "IDLE_CONNS must be at least 10" >&2; exit 2; }

www="$BENCH_TMP/www"
bench_cache_content "$www"
bench_backend_start "$www"
be_port=$BENCH_BACKEND_PORT

ng_port=$(bench_free_port)
ng_cache="$BENCH_TMP/nginx-$ng_port/cache"
mkdir -p "$ng_cache"
bench_nginx_start "keepalive_timeout 300s; keepalive_requests 1000000;
    location / { proxy_pass http://127.0.0.1:$be_port; proxy_cache vkbench; proxy_cache_valid 200 1h; }" \
  "$ng_port" "$BENCH_SERVER_CPUS" 2 "proxy_cache_path $ng_cache keys_zone=vkbench:16m levels=1:2 inactive=1h;"
ng_pid=$BENCH_NGINX_PID

bench_velkora_start "$VELKORA_BIN" "$BENCH_TMP/velkora" "backend = 127.0.0.1:$be_port
cache_mode = all
keepalive_timeout = 300
keepalive_requests = 1000000"

for port in $ng_port $vk_port; do
  curl -s -o /dev/null "http://127.0.0.1:$port/bench/small.json"
  [[ $(curl -s "http://127.0.0.1:$port/bench/small.json" | wc -c) == 200 ]] ||
    { echo "port $port does not answer the 200-byte JSON" >&2; exit 1; }
  curl -sv -o /dev/null -o /dev/null "http://127.0.0.1:$port/bench/small.json" \
    "http://127.0.0.1:$port/bench/small.json" 2>&1 | grep -q 'Re-using existing connection' ||
    { echo "port $port closes kept connections (is keep-alive in this build?)" >&2; exit 1; }
done

# Opens connections one after the other, each sending one request and reading its whole answer (head
# plus Content-Length bytes). At each checkpoint (a running total) it prints "ready N" and waits for a
# line on stdin before going on; after the last it holds everything until one more line.
cat >"$BENCH_TMP/hold.py" <<'PY'
import socket, sys
port, checkpoints = int(sys.argv[1]), [int(a) for a in sys.argv[2:]]
req = b"GET /bench/small.json HTTP/1.1\r\nHost: bench\r\n\r\n"
held = []
for target in checkpoints:
    while len(held) < target:
        i = len(held)
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(req)
        got = b""
        while True:
            end = got.find(b"\r\n\r\n")
            if end >= 0:
                head = got[:end].decode("latin-1").lower().split("\r\n")
                length = [int(h.split(":", 1)[1]) for h in head if h.startswith("content-length:")]
                if not length:
                    sys.exit(f"connection {i}: answer without Content-Length")
                if len(got) >= end + 4 + length[0]:
                    break
            chunk = s.recv(65536)
            if not chunk:
                sys.exit(f"connection {i}: closed by the server after {len(got)} bytes")
            got += chunk
        if not got.startswith(b"HTTP/1.1 200"):
            sys.exit(f"connection {i}: {got[:40]!r}")
        held.append(s)
    print("ready", len(held), flush=True)
    sys.stdin.readline()
PY

# Established server-side ends on PORT, and the socket memory (bytes) the kernel charges to them.
server_socks() { ss -Htn state established "( sport = :$1 )" | wc -l; }
server_skmem() {
  ss -Htnm state established "( sport = :$1 )" |
    grep -o 'skmem:([^)]*)' |
    awk -F'[(,)]' '{for (i = 2; i < NF; i++) if ($i ~ /^(r|w|f|o)[0-9]/) s += substr($i, 2) + 0} END {print s + 0}'
}
kb() { python3 -c "print('%.2f' % ($1))"; }

echo "machine: $(nproc) CPUs; load: $(cut -d' ' -f1-3 /proc/loadavg); servers on CPUs $BENCH_SERVER_CPUS"
echo "velkora: keepalive_timeout = 300, cpu_cores = 2; nginx: 2 workers, keepalive_timeout 300s, worker_connections 16384"
if [[ -r /proc/slabinfo ]]; then
  echo "kernel objects per connection, both servers alike: $(awk '$1 == "TCP" || $1 == "sock_inode_cache" || $1 == "filp" {printf "%s %d B  ", $1, $4}' /proc/slabinfo)"
fi
echo
printf '%-8s %-22s %-22s %-22s %-16s %s\n' server "RSS kB 0/$first/$IDLE_CONNS" "PSS kB 0/$first/$IDLE_CONNS" \
  "kB/conn RSS (PSS)" "socket buf kB" "threads"
rows=()
for srv in velkora nginx; do
  case $srv in
    velkora) port=$vk_port pid=$vk_pid ;;
    nginx) port=$ng_port pid=$ng_pid ;;
  esac
  rss=("$(bench_mem_kb "$pid" VmRSS)") pss=("$(bench_mem_kb "$pid" Pss)") thr=("$(bench_threads "$pid")")
  coproc HOLD { taskset -c "$BENCH_CLIENT_CPUS" python3 "$BENCH_TMP/hold.py" "$port" "$first" "$IDLE_CONNS"; }
  hold_pid=$HOLD_PID hold_in=${HOLD[1]} hold_out=${HOLD[0]}
  for want in "$first" "$IDLE_CONNS"; do
    if ! read -r _ held <&"$hold_out" || ((held != want)); then
      echo "$srv: the holder failed at $want connections" >&2
      exit 1
    fi
    # Let the server finish the last answers' bookkeeping (timers, buffers returned) before reading.
    sleep 2
    rss+=("$(bench_mem_kb "$pid" VmRSS)") pss+=("$(bench_mem_kb "$pid" Pss)") thr+=("$(bench_threads "$pid")")
    socks=$(server_socks "$port")
    ((socks >= want)) || echo "$srv: only $socks of $want connections still open on the server side" >&2
    [[ $want == "$IDLE_CONNS" ]] && skmem=$(server_skmem "$port")
    echo go >&"$hold_in"
  done
  echo stop >&"$hold_in"
  wait "$hold_pid" 2>/dev/null || true
  for _ in $(seq 100); do (($(server_socks "$port") == 0)) && break; sleep 0.1; done
  sleep 1
  rss_closed=$(bench_mem_kb "$pid" VmRSS)
  # The slope between the checkpoints is the cost of one more connection; the first step also holds
  # whatever the server sets up on first use.
  n=$((IDLE_CONNS - first))
  per_rss=$(kb "(${rss[2]} - ${rss[1]}) / max($n, 1)")
  per_pss=$(kb "(${pss[2]} - ${pss[1]}) / max($n, 1)")
  thr_txt=$([[ $srv == velkora ]] && echo "${thr[0]}/${thr[1]}/${thr[2]}" || echo "-")
  printf '%-8s %-22s %-22s %-22s %-16s %s\n' "$srv" "${rss[0]}/${rss[1]}/${rss[2]}" "${pss[0]}/${pss[1]}/${pss[2]}" \
    "$per_rss ($per_pss)" "$(kb "$skmem / 1024")" "$thr_txt"
  echo "         (RSS $rss_closed kB once the connections closed)"
  rows+=("| $srv | ${rss[0]} → ${rss[2]} kB | ${pss[0]} → ${pss[2]} kB | $per_rss kB ($per_pss kB) | $(kb "$skmem / 1024") kB | $thr_txt |")
done

echo
echo "| Server ($IDLE_CONNS idle connections) | RSS before → held | PSS before → held | per connection, RSS (PSS), from $first to $IDLE_CONNS | kernel socket buffers | threads before/$first/$IDLE_CONNS |"
echo "| --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
