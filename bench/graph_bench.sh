#!/usr/bin/env bash
# Graph store against python3-igraph and a throwaway PostgreSQL 15 on one generated graph
# (100,000 nodes, 1,000,000 edges, fixed seed); Velkora end to end with wrk (server on CPUs 0-1, wrk on
# 2-7). Installs what it needs from Debian, runs on loopback
# only and stops everything it started. Usage: bench/graph_bench.sh [build dir] (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
need=()
python3 -c 'import igraph' 2>/dev/null || need+=(python3-igraph)
python3 -c 'import psycopg2' 2>/dev/null || need+=(python3-psycopg2)
ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1 || need+=(postgresql)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
if ((${#need[@]})); then
  apt-get install -y "${need[@]}" >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; }
fi
exec /usr/bin/python3 -u "$root/bench/graph_bench.py" "$build/velkora" "${GRAPH_BENCH_RUNS:-3}"
