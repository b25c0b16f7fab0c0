#!/usr/bin/env bash
# A slow origin under many waiting requests: CONNS (10,000) concurrent requests through Velkora to an
# origin that answers each after DELAY (5) seconds. Reports whether every request was answered, and
# Velkora's thread count and resident memory before the load, during it (the highest of samples
# taken every 0.25 s) and after it (right after the last answer and SETTLE seconds later).
#
# Velkora runs on the first two CPUs (cpu_cores = 2); the origin and the client (bench/slow_load.c,
# built here: one epoll thread each, the client opening every connection at once) on the others.
# The open-file limit is raised for all three (Velkora needs two descriptors per waiting request: where
# the hard limit cannot be raised, a warning says so and the requests beyond it fail for that
# reason). Bounded: the client gives up after TIMEOUT seconds.
#
#   bench/slow_backend.sh
#   CONNS=2000 DELAY=1 bench/slow_backend.sh       # smaller, quicker
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

CONNS=${CONNS:-10000}
DELAY=${DELAY:-5}
TIMEOUT=${TIMEOUT:-90}
SETTLE=${SETTLE:-10}
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require taskset python3 cc curl
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
# Velkora holds two descriptors per waiting request (client and origin): raise the hard limit too
# where allowed (root), then the soft one.
ulimit -Hn $((CONNS * 3 + 10000)) 2>/dev/null || true
bench_raise_nofile $((CONNS * 3 + 10000))
(($(ulimit -n) > CONNS * 2 + 1000)) || echo "warning: open-file limit $(ulimit -n) is below what $CONNS requests need" >&2
bench_cpus_split
load=$BENCH_TMP/slow_load
cc -O2 -Wall -Wextra -o "$load" "$here/slow_load.c"

origin_port=$(bench_free_port)
taskset -c "$BENCH_CLIENT_CPUS" "$load" origin "$origin_port" $((DELAY * 1000)) &
origin_pid=$!
bench_track "$origin_pid"
bench_wait_port "$origin_port"

bench_velkora_start "$VELKORA_BIN" "$BENCH_TMP/velkora" "backend = 127.0.0.1:$origin_port"
got=$(curl -s --max-time $((DELAY * 3)) "http://127.0.0.1:$vk_port/slow")
[[ $got == "slow answer" ]] || { echo "velkora does not relay the origin's answer (got: $got)" >&2; exit 1; }

rss_mb() { python3 -c "print('%.1f' % ($(bench_mem_kb "$vk_pid" VmRSS) / 1024))"; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "velkora on CPUs $BENCH_SERVER_CPUS; origin and client on $BENCH_CLIENT_CPUS; $CONNS requests, origin delay ${DELAY}s"
threads_before=$(bench_threads "$vk_pid")
rss_before=$(rss_mb)

samples="$BENCH_TMP/samples"
: >"$samples"
(
  while kill -0 "$vk_pid" 2>/dev/null; do
    echo "$(bench_threads "$vk_pid") $(bench_mem_kb "$vk_pid" VmRSS)" >>"$samples"
    sleep 0.25
  done
) &
sampler=$!
bench_track "$sampler"

result=$(taskset -c "$BENCH_CLIENT_CPUS" timeout $((TIMEOUT + 30)) "$load" flood "$vk_port" "$CONNS" "$TIMEOUT" /slow) ||
  true
threads_right_after=$(bench_threads "$vk_pid")
rss_right_after=$(rss_mb)
sleep "$SETTLE"
threads_after=$(bench_threads "$vk_pid")
rss_after=$(rss_mb)
bench_stop "$sampler"
read -r threads_max rss_max_kb < <(awk '$1 > t {t = $1} $2 > r {r = $2} END {print t, r}' "$samples")
rss_max=$(python3 -c "print('%.1f' % ($rss_max_kb / 1024))")

echo "client: $result"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| velkora | before | during (max) | right after | ${SETTLE}s after |"
echo "| --- | --- | --- | --- | --- |"
echo "| threads | $threads_before | $threads_max | $threads_right_after | $threads_after |"
echo "| RSS MB | $rss_before | $rss_max | $rss_right_after | $rss_after |"
answered=$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['answered'])" "$result" 2>/dev/null || echo 0)
echo
echo "answered: $answered of $CONNS"
((answered == CONNS))
