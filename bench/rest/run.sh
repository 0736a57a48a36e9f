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
#   - AGENT=1: the built ynx-agent beside the development agent core
#     (ynx-devcore, registered from the start), all inside private mount and
#     network namespaces, set up as the run command's sandbox
#     (scripts/sandbox-setup.sh; root needed). Rows:
#       status   GET "/status" of the running agent;
#       auth     an authorized GET of the in-process controller whose
#                agent-core link is the agent's own: every token is checked
#                by the development agent core through the client library's
#                loopback backend (the token minted there with the agent's
#                admin role). The agent itself registers no authorized route
#                yet, so it cannot be measured on the agent;
#       auth-mem the same route behind the stand-in link (token in memory).
#
# Each figure is the median of REPEAT runs, the servers taking turns.
# Environment: BUILD_DIR (default build/server-release), DURATION (5s),
# REPEAT (3), CONNECTIONS ("1 8 64"), WRK, UNIT (ynx-agent), SKIP_BUILD=1,
# AGENT=1.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/server-release}
DURATION=${DURATION:-5s}
REPEAT=${REPEAT:-3}
CONNECTIONS=${CONNECTIONS:-"1 8 64"}
WRK=${WRK:-/usr/bin/wrk}
UNIT=${UNIT:-ynx-agent}
THREADS=8

targets=(ynx_http_bench_beast ynx_rest_bench_server)
[[ -n "${AGENT:-}" ]] && targets+=(ynx-agent ynx-devcore)
if [[ -z "${SKIP_BUILD:-}" && -z "${YNX_BENCH_SANDBOXED:-}" ]]; then
  cmake --preset release -B "$BUILD_DIR" -S "$ROOT" -DYNX_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" --target "${targets[@]}" -j"${JOBS:-3}" >/dev/null
fi
BEAST_BIN=$BUILD_DIR/bench/http_server/ynx_http_bench_beast
REST_BIN=$BUILD_DIR/bench/rest/ynx_rest_bench_server
AGENT_BIN=$BUILD_DIR/src/app/ynx-agent
DEVCORE_BIN=$BUILD_DIR/tests/support/devcore/ynx-devcore

if [[ -n "${AGENT:-}" && -z "${YNX_BENCH_SANDBOXED:-}" ]]; then
  if [[ "$(id -u)" -ne 0 ]]; then
    echo "AGENT=1 needs root (private mount and network namespaces)." >&2
    exit 1
  fi
  # The agent's sandbox is the run command's (scripts/sandbox-setup.sh).
  SCRATCH="$(mktemp -d /tmp/ynx-sandbox.XXXXXX)"
  status=0
  env YNX_BENCH_SANDBOXED=1 YNX_SCRATCH="$SCRATCH" BUILD_DIR="$BUILD_DIR" \
    unshare --mount --net --pid --fork --mount-proc -- bash "$0" "$@" || status=$?
  rmdir "$SCRATCH" 2>/dev/null || true
  exit "$status"
fi

# shellcheck source=../servers.sh
source "$ROOT/bench/servers.sh"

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

# Inside the namespaces: the run command's sandbox, the development agent
# core, then the agent.
start_agent() {
  # shellcheck source=../../scripts/sandbox-setup.sh
  source "$ROOT/scripts/sandbox-setup.sh"
  sandbox_mounts "$YNX_SCRATCH"
  sandbox_seed "$UNIT" warning

  "$DEVCORE_BIN" --port-file "$WORK/devcore.port" >"$WORK/devcore.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    [[ -s "$WORK/devcore.port" ]] && break
    sleep 0.05
  done
  [[ -s "$WORK/devcore.port" ]] || { echo "ynx-devcore did not start: $(cat "$WORK/devcore.out")" >&2; exit 1; }
  export QMB_ENDPOINT="127.0.0.1:$(cat "$WORK/devcore.port")"
  curl -sf -o /dev/null -X POST -d '{"server": "https://127.0.0.1:9443"}' "http://$QMB_ENDPOINT/control/registration"
  AGENT_TOKEN=$(curl -sf -X POST \
    -d '{"claims": [{"issuer": "tulvon", "service": "ynx_agent", "audience": "local", "role": "admin"}]}' \
    "http://$QMB_ENDPOINT/control/token/mint" | sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p')
  [[ -n "$AGENT_TOKEN" ]] || { echo "ynx-devcore minted no token" >&2; exit 1; }

  "$AGENT_BIN" -e >"$WORK/agent.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 300); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:9772/api/$UNIT/v1/status")" == 200 ]] && return
    sleep 0.1
  done
  echo "the agent did not become ready: $(cat "$WORK/agent.out")" >&2
  exit 1
}

cd "$WORK" # the agent-core link of the in-process controller keeps its cache file here
start_announcing BEAST "$BEAST_BIN" --threads $THREADS
BEAST_URL="http://127.0.0.1:$BEAST/"
ROUTES=() URLS=() HEADERS=()
if [[ -n "${AGENT:-}" ]]; then
  start_agent
  start_announcing REST_AC "$REST_BIN" --threads $THREADS
  start_announcing REST env -u QMB_ENDPOINT "$REST_BIN" --threads $THREADS
  ROUTES=(status auth auth-mem)
  URLS=("http://127.0.0.1:9772/api/$UNIT/v1/status" "http://127.0.0.1:$REST_AC/api/$UNIT/v1/bench"
        "http://127.0.0.1:$REST/api/$UNIT/v1/bench")
  HEADERS=("" "Authorization: Bearer $AGENT_TOKEN" "Authorization: Bearer bench")
  echo "target: ynx-agent (release) with ynx-devcore in private namespaces; authorized route in-process"
  echo "        (auth: token checked by ynx-devcore through the client library; auth-mem: in memory)"
else
  start_announcing REST "$REST_BIN" --threads $THREADS
  BASE="http://127.0.0.1:$REST/api/$UNIT/v1"
  ROUTES=(status auth)
  URLS=("$BASE/status" "$BASE/bench")
  HEADERS=("" "Authorization: Bearer bench")
  echo "target: controller in-process with a stand-in agent-core link (token check in memory)"
fi

for i in "${!ROUTES[@]}"; do
  args=(-s -o /dev/null -w '%{http_code}')
  [[ -n "${HEADERS[$i]}" ]] && args+=(-H "${HEADERS[$i]}")
  code=$(curl "${args[@]}" "${URLS[$i]}")
  if [[ "$code" != 200 ]]; then
    echo "${URLS[$i]} answers $code" >&2
    exit 1
  fi
  measure "${URLS[$i]}" 64 "${HEADERS[$i]}" 1s >/dev/null # warm-up
done
measure "$BEAST_URL" 64 "" 1s >/dev/null

echo "keep-alive; $THREADS server threads; wrk threads min(connections, 4); median of $REPEAT runs of $DURATION"
echo "cpus: $(nproc)  wrk: $("$WRK" -v 2>&1 | head -1 | awk '{print $2}')"
printf '\n%-8s %6s | %10s %8s %8s | %10s %8s %8s | %9s %9s\n' \
  route conns "req/s" "p50 ms" "p99 ms" "beast r/s" "p50 ms" "p99 ms" "rps/beast" "p99/beast"
for i in "${!ROUTES[@]}"; do
  route=${ROUTES[$i]} url=${URLS[$i]} header=${HEADERS[$i]}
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
        printf "%-8s %6d | %10d %8.3f %8.3f | %10d %8.3f %8.3f | %9.3f %9.3f\n",
          route, c, r, r50, r99, b, b50, b99, ratio(r, b), ratio(r99, b99)
      }'
  done
done
echo "(goal: status at 64 connections >= 0.9 x beast req/s with p99 < 5 ms)"
