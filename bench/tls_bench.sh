#!/usr/bin/env bash
# TLS cache hits: Velkora (cpu_cores = 2, ddos_enabled = 0, TLS on) against nginx (2 workers,
# proxy_cache warmed) in front of the cache benchmark's backend, on loopback in one run. Both servers
# are confined to the same CPUs (0,1) with taskset and the load runs on the others; both serve the same
# RSA-2048 certificate made here, with the same protocol and cipher suite (checked with s_client before
# the runs). The object is the 200-byte JSON. Cases (CASES, default all three):
#   resumed    wrk with `Connection: close`; wrk resumes sessions when the server keeps them, so nginx
#              gets `ssl_session_cache shared` (Velkora keeps its own server-side cache);
#   full       full handshakes: bench/tls_load.c (built here) never offers a session; nginx with
#              `ssl_session_cache off; ssl_session_tickets off`;
#   keepalive  wrk on kept connections (Velkora keepalive_timeout, nginx keep-alive on).
# Medians of RUNS interleaved runs, p99, CPU seconds per 10k requests of each server, and the ratios.
#
#   bench/tls_bench.sh                        # PROTO=1.2: TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256
#   PROTO=1.3 bench/tls_bench.sh              # TLS 1.3 with the libraries' default suites
#   CASES="full" RUNS=1 BENCH_DURATION=3s bench/tls_bench.sh   # smoke run
# The protocol is pinned on the client side (an OpenSSL configuration given to wrk, the load client
# and s_client only); both servers accept TLS 1.2 and 1.3 with the same cipher list.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"

RUNS=${RUNS:-3}
CONNS=${CONNS:-64}
PROTO=${PROTO:-1.2}
CASES=${CASES:-resumed full keepalive}
CIPHER=${CIPHER:-ECDHE-RSA-AES128-GCM-SHA256}
VELKORA_BIN=${VELKORA_BIN:-$root/build/velkora}
bench_require wrk nginx openssl taskset curl cc
[[ -x $VELKORA_BIN ]] || { echo "no velkora binary at $VELKORA_BIN (build first)" >&2; exit 1; }
bench_raise_nofile 65536
bench_cpus_split
nclient=$(taskset -c "$BENCH_CLIENT_CPUS" nproc)
WRK_THREADS=${WRK_THREADS:-$nclient}
LOAD_THREADS=${LOAD_THREADS:-$CONNS}
secs=${BENCH_DURATION%s}
[[ $secs =~ ^[0-9]+$ ]] || { echo "BENCH_DURATION must be whole seconds (e.g. 10s)" >&2; exit 2; }
hz=$(getconf CLK_TCK)

# ---- certificate, client configuration, load client ----
tls="$BENCH_TMP/tls"
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=localhost \
  -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
chmod 600 "$tls/key.pem"
cert_fp=$(openssl x509 -in "$tls/cert.pem" -noout -fingerprint -sha256)

case $PROTO in
  1.2) proto_lines="MinProtocol = TLSv1.2
MaxProtocol = TLSv1.2
CipherString = $CIPHER" ;;
  1.3) proto_lines="MinProtocol = TLSv1.3
MaxProtocol = TLSv1.3" ;;
  *) echo "PROTO is 1.2 or 1.3" >&2; exit 2 ;;
esac
client_conf="$tls/client.cnf"
cat >"$client_conf" <<CNF
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = client_defaults
[client_defaults]
$proto_lines
CNF

load_bin="$BENCH_TMP/tls_load"
cc -O2 -Wall -Wextra -pthread -o "$load_bin" "$here/tls_load.c" -lssl -lcrypto

# ---- servers ----
www="$BENCH_TMP/www"
bench_cache_content "$www"
bench_backend_start "$www"
be_port=$BENCH_BACKEND_PORT
url_path=/bench/small.json

# start_servers CASE : nginx and Velkora set up for CASE. Sets ng_port ng_pid vk_port vk_pid vk_tls.
start_servers() {
  local c=$1 ng_sess ng_keep vk_keep=""
  case $c in
    full) ng_sess="ssl_session_cache off; ssl_session_tickets off;" ;;
    *) ng_sess="ssl_session_cache shared:SSL:16m;" ;;
  esac
  if [[ $c == keepalive ]]; then
    ng_keep="keepalive_timeout 60; keepalive_requests 1000000;"
    vk_keep="keepalive_timeout = 60
keepalive_requests = 1000000"
  else
    ng_keep="keepalive_timeout 0;"
  fi
  ng_port=$(bench_free_port)
  local ng_cache="$BENCH_TMP/nginx-$ng_port/cache"
  mkdir -p "$ng_cache"
  bench_nginx_start "$ng_keep
    ssl_certificate $tls/cert.pem;
    ssl_certificate_key $tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $CIPHER;
    $ng_sess
    location / { proxy_pass http://127.0.0.1:$be_port; proxy_cache vkbench; proxy_cache_valid 200 1h; }" \
    "$ng_port" "$BENCH_SERVER_CPUS" 2 \
    "proxy_cache_path $ng_cache keys_zone=vkbench:16m levels=1:2 inactive=1h;" ssl
  ng_pid=$BENCH_NGINX_PID

  local vk_dir="$BENCH_TMP/velkora-$c"
  bench_velkora_start "$VELKORA_BIN" "$vk_dir" "backend = 127.0.0.1:$be_port
cache_mode = all
tls_enabled = 1
tls_cert_file = $tls/cert.pem
tls_key_file = $tls/key.pem
tls_cipher_suite = $CIPHER
$vk_keep"
  # A build without TLS (or a failed set-up) says so on its console and speaks plain HTTP on the port.
  vk_tls=1
  if grep -q 'TLS initialization failed' "$vk_dir/stdout" || ! handshake_ok "$vk_port"; then
    vk_tls=0
    echo "velkora: no TLS handshake on its port ($(grep -m1 -e 'TLS initialization failed' -e 'TLS termination' \
      "$vk_dir/stdout" || echo 'its console names no TLS failure')); only nginx is measured" >&2
  fi
  local port
  for port in $ng_port $([[ $vk_tls == 1 ]] && echo "$vk_port"); do
    curl -sk -o /dev/null "https://127.0.0.1:$port$url_path"
    curl -sk -o /dev/null "https://127.0.0.1:$port$url_path"
    [[ $(curl -sk "https://127.0.0.1:$port$url_path" | wc -c) == 200 ]] ||
      { echo "port $port does not answer the 200-byte JSON over TLS" >&2; exit 1; }
    if [[ $c == keepalive ]]; then
      curl -svk -o /dev/null -o /dev/null "https://127.0.0.1:$port$url_path" "https://127.0.0.1:$port$url_path" 2>&1 |
        grep -q 'Re-using existing connection' || { echo "port $port closes kept TLS connections" >&2; exit 1; }
    fi
  done
  if [[ $vk_tls == 1 ]]; then
    curl -sk -D - -o /dev/null "https://127.0.0.1:$vk_port$url_path" | grep -qi '^X-Powered-By: Velkora' ||
      { echo "velkora does not answer from its cache" >&2; exit 1; }
  fi
}

# server_alive NAME PID CASE : a server that ended during a run makes its figures meaningless.
server_alive() {
  kill -0 "$2" 2>/dev/null && return 0
  echo "$1 ended during the $3 runs" >&2
  [[ $1 == velkora ]] && tail -20 "$BENCH_TMP/velkora-$3/stdout" >&2
  exit 1
}

stop_servers() {
  bench_stop "$vk_pid"
  bench_stop "$ng_pid"
}

s_client() { OPENSSL_CONF=$client_conf timeout 10 openssl s_client -connect "127.0.0.1:$1" -servername localhost "${@:2}"; }
handshake_ok() { s_client "$1" -brief </dev/null >/dev/null 2>&1; }

# negotiated PORT : "protocol cipher key-exchange" as s_client sees it, and checks the certificate.
negotiated() {
  local out fp
  out=$(s_client "$1" -brief </dev/null 2>&1) || { echo "handshake failed"; return; }
  fp=$(s_client "$1" </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256)
  [[ $fp == "$cert_fp" ]] || echo "port $1 serves another certificate: $fp" >&2
  awk -F': ' '/^Protocol version/ {p=$2} /^Ciphersuite/ {c=$2} /^Server Temp Key/ {k=$2} END {print p, c, k}' <<<"$out"
}

# resumes PORT : how many of 3 later connections resumed the session of a first one. Each sends a
# request and reads to the close, so TLS 1.3 tickets (sent after the handshake) arrive too.
resumes() {
  local sess="$tls/session.$1" n=0 i req
  req=$(printf 'GET %s HTTP/1.0\r\n\r\n' "$url_path")
  s_client "$1" -ign_eof -sess_out "$sess" <<<"$req" >/dev/null 2>&1 || { echo 0; return; }
  for i in 1 2 3; do
    s_client "$1" -ign_eof -sess_in "$sess" <<<"$req" 2>/dev/null | grep -q '^Reused' && n=$((n + 1))
  done
  echo "$n"
}

# load_once SERVER PORT CASE : one bounded run; sets ONE_RPS ONE_P99 ONE_REQS.
load_once() {
  local port=$2 c=$3 out
  if [[ $c == full ]]; then
    out=$(OPENSSL_CONF=$client_conf taskset -c "$BENCH_CLIENT_CPUS" timeout $((secs + 60)) \
      "$load_bin" -p "$port" -t "$LOAD_THREADS" -d "$secs" -u "$url_path") || { echo "$1: $out" >&2; exit 1; }
    ONE_RPS=$(awk '{for (i = 1; i < NF; i++) if ($i == "rps") print $(i + 1)}' <<<"$out")
    ONE_P99=$(awk '{for (i = 1; i < NF; i++) if ($i == "p99_ms") print $(i + 1)}' <<<"$out")
    ONE_REQS=$(awk '{print $2}' <<<"$out")
    ONE_NOTE=" (client negotiated ${out##*negotiated })"
    local errs
    errs=$(awk '{for (i = 1; i < NF; i++) if ($(i + 1) != "0" && $(i + 1) != "none" && ($i == "errors" || $i == "resumed" || $i == "bad_status" || $i == "unclean_close" || $i == "first_error")) printf "%s %s ", $i, $(i + 1)}' <<<"$out")
    if [[ -n $errs ]]; then echo "  $1 load client: $errs" >&2; fi
  else
    local hdr=()
    [[ $c == resumed ]] && hdr=(-H 'Connection: close')
    BENCH_LABEL=$1 OPENSSL_CONF=$client_conf bench_wrk_once "$BENCH_CLIENT_CPUS" -t "$WRK_THREADS" -c "$CONNS" "${hdr[@]}" \
      "https://127.0.0.1:$port$url_path" || { echo "$1: wrk failed" >&2; exit 1; }
    ONE_RPS=$BENCH_ONE_RPS ONE_P99=$BENCH_ONE_P99 ONE_REQS=$BENCH_ONE_REQUESTS ONE_NOTE=""
  fi
  ((ONE_REQS > 0)) || { echo "$1: no request was answered" >&2; exit 1; }
}

fmt_int() { python3 -c "print(f'{round(float(\"$1\")):,}'.replace(',', ' '))"; }

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on CPUs $BENCH_SERVER_CPUS, load on $BENCH_CLIENT_CPUS; $BENCH_DURATION per run, medians of $RUNS;" \
  "wrk -t $WRK_THREADS -c $CONNS, tls_load -t $LOAD_THREADS; $(openssl version)"
table=()
for c in $CASES; do
  case $c in resumed | full | keepalive) ;; *) echo "unknown case $c" >&2; exit 2 ;; esac
  start_servers "$c"
  servers=(nginx)
  [[ $vk_tls == 1 ]] && servers=(velkora nginx)
  echo
  echo "== $c"
  ng_neg=$(negotiated "$ng_port")
  echo "nginx   negotiates: $ng_neg; a session offered by s_client resumed $(resumes "$ng_port") of 3 times"
  if [[ $vk_tls == 1 ]]; then
    vk_neg=$(negotiated "$vk_port")
    echo "velkora negotiates: $vk_neg; a session offered by s_client resumed $(resumes "$vk_port") of 3 times"
    [[ $vk_neg == "$ng_neg" ]] || { echo "the servers negotiate different parameters: no comparison" >&2; exit 1; }
  fi
  declare -A runs_rps=() runs_p99=() ticks=() reqs=() RPS=() P99=() CPU=()
  for ((run = 0; run < RUNS; run++)); do
    for ((k = 0; k < ${#servers[@]}; k++)); do
      srv=${servers[$(((run + k) % ${#servers[@]}))]}
      if [[ $srv == velkora ]]; then port=$vk_port pid=$vk_pid; else port=$ng_port pid=$ng_pid; fi
      server_alive "$srv" "$pid" "$c"
      before=$(bench_proc_cpu_ticks "$pid")
      load_once "$srv" "$port" "$c"
      after=$(bench_proc_cpu_ticks "$pid")
      server_alive "$srv" "$pid" "$c"
      echo "  run $((run + 1)) $srv: $ONE_RPS req/s, p99 $ONE_P99 ms$ONE_NOTE"
      runs_rps[$srv]="${runs_rps[$srv]:-} $ONE_RPS"
      runs_p99[$srv]="${runs_p99[$srv]:-} $ONE_P99"
      ticks[$srv]=$((${ticks[$srv]:-0} + after - before))
      reqs[$srv]=$((${reqs[$srv]:-0} + ONE_REQS))
    done
  done
  for srv in velkora nginx; do
    [[ -n ${runs_rps[$srv]:-} ]] || continue
    # shellcheck disable=SC2086
    RPS[$srv]=$(bench_median ${runs_rps[$srv]})
    # shellcheck disable=SC2086
    P99[$srv]=$(bench_median ${runs_p99[$srv]})
    CPU[$srv]=$(python3 -c "print('%.3f' % (${ticks[$srv]} / $hz * 10000.0 / max(${reqs[$srv]}, 1)))")
    printf '%-8s median %10s req/s, p99 %8s ms, %6s CPU s/10k requests\n' "$srv" "${RPS[$srv]}" "${P99[$srv]}" "${CPU[$srv]}"
  done
  declare -A cells=()
  for srv in velkora nginx; do
    if [[ -n ${RPS[$srv]:-} ]]; then
      cells[$srv]="$(fmt_int "${RPS[$srv]}") req/s, p99 ${P99[$srv]} ms, ${CPU[$srv]} CPU s/10k"
    else
      cells[$srv]="— (no TLS)"
    fi
  done
  ratio="—"
  if [[ -n ${RPS[velkora]:-} ]]; then
    ratio="$(bench_ratio "${RPS[velkora]}" "${RPS[nginx]}") (p99 $(bench_ratio "${P99[velkora]}" "${P99[nginx]}"), CPU $(bench_ratio "${CPU[velkora]}" "${CPU[nginx]}"))"
    echo "velkora / nginx: $ratio"
  fi
  case $c in
    resumed) what="resumed handshakes (wrk, Connection: close, $CONNS conns)" ;;
    full) what="full handshakes (tls_load, $LOAD_THREADS threads)" ;;
    keepalive) what="keep-alive (wrk, $CONNS conns)" ;;
  esac
  table+=("| $what, $ng_neg | ${cells[velkora]} | ${cells[nginx]} | $ratio |")
  stop_servers
done

echo
echo "Table (ratio Velkora / nginx: throughput, then p99 and CPU per request, lower is better):"
echo
echo "| Case | Velkora | nginx | Velkora / nginx |"
echo "| --- | --- | --- | --- |"
printf '%s\n' "${table[@]}"
