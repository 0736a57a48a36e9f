# Sourced by the wrk load scripts (bench/http_server/run.sh, bench/rest/run.sh):
# a scratch directory, the servers they start (stopped on exit) and a median.

WORK=$(mktemp -d)
PIDS=()
declare -A SERVER_PID # port -> process of the server listening there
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

# Starts a server that prints "port <n>" and stores that port in the variable
# named first. Not called in a subshell, so that PIDS keeps the process.
start_announcing() {
  local var=$1; shift
  "$@" >"$WORK/$var.out" 2>"$WORK/$var.err" &
  PIDS+=($!)
  for _ in $(seq 100); do
    if grep -q '^port ' "$WORK/$var.out" 2>/dev/null; then
      printf -v "$var" '%s' "$(awk '/^port /{print $2; exit}' "$WORK/$var.out")"
      SERVER_PID[${!var}]=${PIDS[-1]}
      return
    fi
    sleep 0.05
  done
  echo "$var did not start: $(cat "$WORK/$var.err")" >&2
  exit 1
}

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
