#!/usr/bin/env bash
# Load comparison on loopback: the agent's HTTP server against a minimal
# Boost.Beast server and nginx, all with eight threads/workers and the same
# 14-byte body, measured with wrk at several connection counts. Prints
# requests/s, p99 latency and server CPU time per request for each, the ratios
# to both references, then the agent's server with a 1 ms handler to show the
# eight-worker ceiling. Loopback only; every wrk run is bounded by DURATION.
#
# Each figure is the median of REPEAT runs, the three servers taking turns so
# that background load falls on all of them alike.
#
# Environment: BUILD_DIR (default build/server-release), DURATION (5s),
# REPEAT (3), CONNECTIONS ("1 8 64 256"), WRK, NGINX, SKIP_BUILD=1 to use
# existing binaries.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/server-release}
DURATION=${DURATION:-5s}
REPEAT=${REPEAT:-3}
CONNECTIONS=${CONNECTIONS:-"1 8 64 256"}
WRK=${WRK:-/usr/bin/wrk}
NGINX=${NGINX:-/usr/sbin/nginx}
THREADS=8

if [[ -z "${SKIP_BUILD:-}" ]]; then
  cmake --preset release -B "$BUILD_DIR" -S "$ROOT" >/dev/null
  cmake --build "$BUILD_DIR" --target ynx_http_bench_server ynx_http_bench_beast -j"$(nproc)" >/dev/null
fi
OURS_BIN=$BUILD_DIR/bench/http_server/ynx_http_bench_server
BEAST_BIN=$BUILD_DIR/bench/http_server/ynx_http_bench_beast

# shellcheck source=../servers.sh
source "$ROOT/bench/servers.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts nginx and stores its port in NGINX_PORT.
start_nginx() {
  local port dir=$WORK/nginx
  port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type text/plain;
      return 200 "Hello, world!\n";
    }
  }
}
CONF
  local run=()
  if [[ $(id -u) -eq 0 ]]; then
    # nginx started by root keeps root in its master process; run it as nobody.
    chmod 755 "$WORK"
    chown -R nobody:nogroup "$dir"
    run=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  "${run[@]}" "$NGINX" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/stdout" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null; then
      NGINX_PORT=$port
      SERVER_PID[$port]=${PIDS[-1]}
      return
    fi
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$dir/error.log" "$dir/stdout" 2>/dev/null)" >&2
  exit 1
}

# Server CPU time so far, in clock ticks: the process and its children (the
# nginx workers).
cpu_ticks() {
  local pid total=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# wrk run; prints "<requests/s> <p99 in ms> <server CPU microseconds per request>".
measure() {
  local port=$1 conns=$2 duration=${3:-$DURATION}
  local threads=$(( conns < 4 ? conns : 4 ))
  local pid=${SERVER_PID[$port]} before after
  before=$(cpu_ticks "$pid")
  local out
  out=$("$WRK" -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port/")
  after=$(cpu_ticks "$pid")
  awk -v ticks=$(( after - before )) -v hz="$CLK_TCK" '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /m$/)  { sub(/m$/, "", v);  return v * 60000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v + 0
    }
    /^ +99%/ { p99 = ms($2) }
    /requests in/ { total = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    END {
      if (errors != "") print "wrk reported:" errors > "/dev/stderr"
      printf "%.0f %.3f %.2f\n", rps, p99, (total > 0 ? ticks * 1000000 / hz / total : 0)
    }' <<<"$out"
}

start_announcing OURS "$OURS_BIN" --threads $THREADS
start_announcing BEAST "$BEAST_BIN" --threads $THREADS
start_nginx
start_announcing SLOW "$OURS_BIN" --threads $THREADS --delay-us 1000

echo "body: 14 bytes, keep-alive; $THREADS server threads/workers; wrk threads min(connections, 4)"
echo "median of $REPEAT runs of $DURATION each"
echo "cpus: $(nproc)  wrk: $("$WRK" -v 2>&1 | head -1 | awk '{print $2}')  nginx: $("$NGINX" -v 2>&1 | sed 's/.*\///')"
for port in "$OURS" "$BEAST" "$NGINX_PORT" "$SLOW"; do
  if [[ $(curl -s "http://127.0.0.1:$port/") != "Hello, world!" ]]; then
    echo "the server on port $port answers with another body" >&2
    exit 1
  fi
  measure "$port" 64 1s >/dev/null # warm-up
done

printf '\n%6s | %11s %8s %6s | %11s %8s %6s | %11s %8s %6s | %9s %9s | %9s %9s\n' \
  conns "ours req/s" "p99 ms" "cpu us" "beast req/s" "p99 ms" "cpu us" "nginx req/s" "p99 ms" "cpu us" \
  "rps/beast" "rps/nginx" "p99/beast" "p99/nginx"
for conns in $CONNECTIONS; do
  o_rps_all=() o_p99_all=() o_cpu_all=() b_rps_all=() b_p99_all=() b_cpu_all=() n_rps_all=() n_p99_all=() n_cpu_all=()
  for _ in $(seq "$REPEAT"); do
    read -r rps p99 cpu < <(measure "$OURS" "$conns"); o_rps_all+=("$rps"); o_p99_all+=("$p99"); o_cpu_all+=("$cpu")
    read -r rps p99 cpu < <(measure "$BEAST" "$conns"); b_rps_all+=("$rps"); b_p99_all+=("$p99"); b_cpu_all+=("$cpu")
    read -r rps p99 cpu < <(measure "$NGINX_PORT" "$conns"); n_rps_all+=("$rps"); n_p99_all+=("$p99"); n_cpu_all+=("$cpu")
  done
  o_rps=$(median "${o_rps_all[@]}") o_p99=$(median "${o_p99_all[@]}") o_cpu=$(median "${o_cpu_all[@]}")
  b_rps=$(median "${b_rps_all[@]}") b_p99=$(median "${b_p99_all[@]}") b_cpu=$(median "${b_cpu_all[@]}")
  n_rps=$(median "${n_rps_all[@]}") n_p99=$(median "${n_p99_all[@]}") n_cpu=$(median "${n_cpu_all[@]}")
  awk -v c="$conns" -v ors="$o_rps" -v op="$o_p99" -v oc="$o_cpu" -v brs="$b_rps" -v bp="$b_p99" -v bc="$b_cpu" \
      -v nrs="$n_rps" -v np="$n_p99" -v nc="$n_cpu" '
    function ratio(a, b) { return b > 0 ? a / b : 0 }
    BEGIN {
      printf "%6d | %11d %8.3f %6.1f | %11d %8.3f %6.1f | %11d %8.3f %6.1f | %9.3f %9.3f | %9.3f %9.3f\n",
        c, ors, op, oc, brs, bp, bc, nrs, np, nc, ratio(ors, brs), ratio(ors, nrs), ratio(op, bp), ratio(op, np)
    }'
done
echo "(cpu us: server CPU time, user and system, per request)"

echo
echo "ours with a handler that takes 1 ms: ceiling $THREADS workers x 1000/s = $(( THREADS * 1000 )) req/s"
printf '%6s | %12s %9s\n' conns "req/s" "p99 ms"
for conns in 8 64 256; do
  s_rps_all=() s_p99_all=()
  for _ in $(seq "$REPEAT"); do
    read -r rps p99 _ < <(measure "$SLOW" "$conns"); s_rps_all+=("$rps"); s_p99_all+=("$p99")
  done
  s_rps=$(median "${s_rps_all[@]}") s_p99=$(median "${s_p99_all[@]}")
  printf '%6d | %12d %9.3f\n' "$conns" "$s_rps" "$s_p99"
done
