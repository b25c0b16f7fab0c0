#!/usr/bin/env bash
# "/api/ac?q=li" (auto-complete, 20 words) beside the cheapest pipeline answer ("/api/x?q=1", the
# /api/ catch-all) on the same Velkora, in the same run, with "Connection: close". The trie is loaded
# at start-up from the Debian package names and synopses of the search-bench corpus. The server is
# confined to 2 CPUs with taskset; wrk runs on the other CPUs.
#
#   bench/autocomplete_bench.sh [RUNS]           # default 3 runs of 10 s each, alternating the URLs
#   VELKORA_BIN=build/velkora VK_AC_CORPUS=/path/corpus.jsonl bench/autocomplete_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

runs=${1:-3}
bin=${VELKORA_BIN:-$root/build/velkora}
conns=${WRK_CONNS:-128}
[[ -x $bin ]] || { echo "no velkora binary at $bin (scripts/build first)" >&2; exit 1; }
bench_require wrk taskset
bench_cpus_split
threads=$(($(nproc) - 2))
((threads < 1)) && threads=1

corpus=${VK_AC_CORPUS:-}
if [[ -z $corpus || ! -f $corpus ]]; then
  maker=$root/../shared/search-bench/make_corpus.py
  [[ -f $maker ]] || { echo "set VK_AC_CORPUS to a corpus.jsonl (no $maker)" >&2; exit 1; }
  ls /var/lib/apt/lists/*Translation-en* >/dev/null 2>&1 || apt-get update -o Acquire::Languages=en -qq
  mkdir -p "$BENCH_TMP/corpus"
  /usr/bin/python3 "$maker" "$BENCH_TMP/corpus" >/dev/null
  corpus=$BENCH_TMP/corpus/corpus.jsonl
fi

# Products: the package name and the synopsis (the first description line) of each package.
dir=$BENCH_TMP/velkora
mkdir -p "$dir"
/usr/bin/python3 - "$corpus" "$dir/products.json" <<'PY'
import json, sys
items = []
for line in open(sys.argv[1], encoding="utf-8"):
    d = json.loads(line)
    items.append({"name": d["name"], "brand": d.get("description", "").split("\n", 1)[0]})
json.dump({"products": items}, open(sys.argv[2], "w"))
PY

bench_velkora_start "$bin" "$dir" "ac_enabled = 1
ac_size_mb = 64
ac_index = products
ac_index_products_file = products.json"

ac_url="http://127.0.0.1:$vk_port/api/ac?q=li"
x_url="http://127.0.0.1:$vk_port/api/x?q=1"
curl -sf "$ac_url" | grep -q '"total":20}' || { echo "velkora gives no 20 suggestions for li" >&2; exit 1; }
curl -sf "$x_url" | grep -q '"per_page":20' || { echo "velkora does not give the search answer" >&2; exit 1; }
grep -E "Added [0-9]+ words" "$dir/stdout" || true

echo "server CPUs: $BENCH_SERVER_CPUS, wrk CPUs: $BENCH_CLIENT_CPUS, wrk -t $threads -c $conns -d $BENCH_DURATION"
ac_rps=() x_rps=() ac_p99=() x_p99=()
wrk_args=(-t "$threads" -c "$conns" -H 'Connection: close')
for ((i = 1; i <= runs; i++)); do
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "$ac_url"
  ac_rps+=("$BENCH_ONE_RPS") ac_p99+=("$BENCH_ONE_P99")
  echo "run $i /api/ac?q=li: $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
  bench_wrk_once "$BENCH_CLIENT_CPUS" "${wrk_args[@]}" "$x_url"
  x_rps+=("$BENCH_ONE_RPS") x_p99+=("$BENCH_ONE_P99")
  echo "run $i /api/x?q=1:   $BENCH_ONE_RPS req/s, p99 $BENCH_ONE_P99 ms"
done

ac_med=$(bench_median "${ac_rps[@]}")
x_med=$(bench_median "${x_rps[@]}")
echo
echo "/api/ac?q=li median: $ac_med req/s (p99 $(bench_median "${ac_p99[@]}") ms)"
echo "/api/x?q=1   median: $x_med req/s (p99 $(bench_median "${x_p99[@]}") ms)"
echo "ratio ac/x: $(bench_ratio "$ac_med" "$x_med")"
