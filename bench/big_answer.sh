#!/usr/bin/env bash
# A large answer to a slow reader: SIZE_MB (1024) megabytes from a fast origin relayed by Velkora to a
# client that reads at RATE_MB (10) MB/s. Reports Velkora's resident memory before, the highest of
# samples taken every 0.5 s while the answer flows, and after; the growth is the figure (a relay
# that buffers what the reader has not taken grows towards the answer's size).
#
# Velkora runs on the first two CPUs; the origin (bench/proxy_load.py, /big) and the reader on the
# others. No cache rule matches the path (CACHE_MODE=all makes the answer cacheable, so the store's
# buffer is measured too: an answer above cache_max_object_size_mb is relayed only). Bounded: the reader stops after TIMEOUT seconds (the full
# answer takes SIZE_MB / RATE_MB seconds, 102 s by default).
#
#   bench/big_answer.sh
#   SIZE_MB=200 RATE_MB=20 bench/big_answer.sh      # quicker
#   CACHE_MODE=all bench/big_answer.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

SIZE_MB=${SIZE_MB:-1024}
RATE_MB=${RATE_MB:-10}
TIMEOUT=${TIMEOUT:-$((SIZE_MB / RATE_MB + 60))}
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require taskset python3 curl
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
bench_cpus_split
load=$here/proxy_load.py
size=$((SIZE_MB * 1048576))

origin_port=$(bench_free_port)
taskset -c "$BENCH_CLIENT_CPUS" python3 "$load" origin "$origin_port" &
bench_track $!
bench_wait_port "$origin_port"
# The backend deadline covers the whole exchange: give it the reader's time.
bench_velkora_start "$VELKORA_BIN" "$BENCH_TMP/velkora" "backend = 127.0.0.1:$origin_port
backend_timeout_ms = $(((TIMEOUT + 30) * 1000))
${CACHE_MODE:+cache_mode = $CACHE_MODE}"
got=$(curl -s "http://127.0.0.1:$vk_port/big?size=1000" | wc -c)
[[ $got == 1000 ]] || { echo "velkora does not relay the origin's answer ($got bytes)" >&2; exit 1; }

rss_kb() { bench_mem_kb "$vk_pid" VmRSS; }
mb() { python3 -c "print('%.1f' % ($1 / 1024))"; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "velkora on CPUs $BENCH_SERVER_CPUS; origin and reader on $BENCH_CLIENT_CPUS; $SIZE_MB MB at $RATE_MB MB/s"
rss_before=$(rss_kb)
samples="$BENCH_TMP/samples"
: >"$samples"
(
  while kill -0 "$vk_pid" 2>/dev/null; do
    rss_kb >>"$samples"
    sleep 0.5
  done
) &
sampler=$!
bench_track "$sampler"

result=$(taskset -c "$BENCH_CLIENT_CPUS" timeout $((TIMEOUT + 30)) python3 "$load" reader "$vk_port" \
  --path "/big?size=$size" --rate $((RATE_MB * 1048576)) --timeout "$TIMEOUT") || true
rss_after=$(rss_kb)
bench_stop "$sampler"
rss_max=$(sort -n "$samples" | tail -1)

echo "reader: $result"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| velkora RSS MB | before | during (max) | after | growth (max - before) |"
echo "| --- | --- | --- | --- | --- |"
echo "| $SIZE_MB MB at $RATE_MB MB/s | $(mb "$rss_before") | $(mb "$rss_max") | $(mb "$rss_after") | $(mb $((rss_max - rss_before))) |"
python3 -c "import json,sys; sys.exit(0 if json.loads(sys.argv[1])['whole'] else 1)" "$result" ||
  { echo "the answer did not arrive whole" >&2; exit 1; }
