#!/usr/bin/env bash
# Load on the REST controller over loopback, beside the reference Beast
# server of bench/http_server, with wrk at several connection counts:
#   - GET "/status" (answered by the controller itself, no authorization);
#   - an authorized GET (route lookup, bearer token, role callback, handler).
# Prints requests/s, p50 and p99 for each and the ratios to the reference.
#
# Two targets:
#   - default: ynx_rest_bench_server, the controller in-process behind a
#     stand-in agent-core link that admits the token "bench" at once, so the
#     figures are the controller's own cost;
#   - AGENT_PORT=<port> AGENT_TOKEN=<token>: an agent already running with
#     the development agent core; "/status" and "/healthcheck?bench=1" under
#     the agent's base path, the token verified by the agent core (minted
#     there with the agent's admin role).
#
# Each figure is the median of REPEAT runs, the servers taking turns.
# Environment: BUILD_DIR (default build/server-release), DURATION (5s),
# REPEAT (3), CONNECTIONS ("1 8 64"), WRK, UNIT (ynx-agent), SKIP_BUILD=1.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/server-release}
DURATION=${DURATION:-5s}
REPEAT=${REPEAT:-3}
CONNECTIONS=${CONNECTIONS:-"1 8 64"}
WRK=${WRK:-/usr/bin/wrk}
UNIT=${UNIT:-ynx-agent}
THREADS=8

targets=(ynx_http_bench_beast)
[[ -z "${AGENT_PORT:-}" ]] && targets+=(ynx_rest_bench_server)
if [[ -z "${SKIP_BUILD:-}" ]]; then
  cmake --preset release -B "$BUILD_DIR" -S "$ROOT" -DYNX_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" --target "${targets[@]}" -j"${JOBS:-3}" >/dev/null
fi
BEAST_BIN=$BUILD_DIR/bench/http_server/ynx_http_bench_beast
REST_BIN=$BUILD_DIR/bench/rest/ynx_rest_bench_server

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts a server that prints "port <n>" and stores the port in the variable
# named first.
start_announcing() {
  local var=$1; shift
  "$@" >"$WORK/$var.out" 2>"$WORK/$var.err" &
  PIDS+=($!)
  for _ in $(seq 100); do
    if grep -q '^port ' "$WORK/$var.out" 2>/dev/null; then
      printf -v "$var" '%s' "$(awk '/^port /{print $2; exit}' "$WORK/$var.out")"
      return
    fi
    sleep 0.05
  done
  echo "$var did not start: $(cat "$WORK/$var.err")" >&2
  exit 1
}

# wrk run against a URL (and optional header); prints "<req/s> <p50 ms> <p99 ms>".
measure() {
  local url=$1 conns=$2 header=${3:-} duration=${4:-$DURATION}
  local threads=$(( conns < 4 ? conns : 4 ))
  local args=(-t"$threads" -c"$conns" -d"$duration" --latency)
  [[ -n "$header" ]] && args+=(-H "$header")
  "$WRK" "${args[@]}" "$url" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /m$/)  { sub(/m$/, "", v);  return v * 60000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v + 0
    }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    END {
      if (errors != "") print "wrk reported:" errors > "/dev/stderr"
      printf "%.0f %.3f %.3f\n", rps, p50, p99
    }'
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

start_announcing BEAST "$BEAST_BIN" --threads $THREADS
BEAST_URL="http://127.0.0.1:$BEAST/"
if [[ -n "${AGENT_PORT:-}" ]]; then
  : "${AGENT_TOKEN:?AGENT_TOKEN must hold a token minted with the agent admin role}"
  BASE="http://127.0.0.1:$AGENT_PORT/api/$UNIT/v1"
  STATUS_URL="$BASE/status"
  AUTH_URL="$BASE/healthcheck?bench=1"
  AUTH_HEADER="Authorization: Bearer $AGENT_TOKEN"
  echo "target: running agent on port $AGENT_PORT (token verified by the agent core)"
else
  start_announcing REST "$REST_BIN" --threads $THREADS
  BASE="http://127.0.0.1:$REST/api/$UNIT/v1"
  STATUS_URL="$BASE/status"
  AUTH_URL="$BASE/bench"
  AUTH_HEADER="Authorization: Bearer bench"
  echo "target: controller in-process with a stand-in agent-core link (token check in memory)"
fi

for check in "$STATUS_URL" "$AUTH_URL"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH_HEADER" "$check")
  if [[ "$code" != 200 ]]; then
    echo "$check answers $code" >&2
    exit 1
  fi
done
measure "$STATUS_URL" 64 "" 1s >/dev/null # warm-up
measure "$BEAST_URL" 64 "" 1s >/dev/null

echo "keep-alive; $THREADS server threads; wrk threads min(connections, 4); median of $REPEAT runs of $DURATION"
echo "cpus: $(nproc)  wrk: $("$WRK" -v 2>&1 | head -1 | awk '{print $2}')"
printf '\n%-6s %6s | %10s %8s %8s | %10s %8s %8s | %9s %9s\n' \
  route conns "req/s" "p50 ms" "p99 ms" "beast r/s" "p50 ms" "p99 ms" "rps/beast" "p99/beast"
for route in status auth; do
  url=$STATUS_URL header=""
  if [[ $route == auth ]]; then
    url=$AUTH_URL header=$AUTH_HEADER
  fi
  for conns in $CONNECTIONS; do
    r_all=() r50_all=() r99_all=() b_all=() b50_all=() b99_all=()
    for _ in $(seq "$REPEAT"); do
      read -r rps p50 p99 < <(measure "$url" "$conns" "$header"); r_all+=("$rps"); r50_all+=("$p50"); r99_all+=("$p99")
      read -r rps p50 p99 < <(measure "$BEAST_URL" "$conns"); b_all+=("$rps"); b50_all+=("$p50"); b99_all+=("$p99")
    done
    awk -v route="$route" -v c="$conns" \
        -v r="$(median "${r_all[@]}")" -v r50="$(median "${r50_all[@]}")" -v r99="$(median "${r99_all[@]}")" \
        -v b="$(median "${b_all[@]}")" -v b50="$(median "${b50_all[@]}")" -v b99="$(median "${b99_all[@]}")" '
      function ratio(a, b) { return b > 0 ? a / b : 0 }
      BEGIN {
        printf "%-6s %6d | %10d %8.3f %8.3f | %10d %8.3f %8.3f | %9.3f %9.3f\n",
          route, c, r, r50, r99, b, b50, b99, ratio(r, b), ratio(r99, b99)
      }'
  done
done
echo "(goal: status at 64 connections >= 0.9 x beast req/s with p99 < 5 ms)"
