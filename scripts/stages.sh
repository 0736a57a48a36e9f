# Sourced by scripts/test.sh and .ci/run: named stages that record their wall
# time and the CPU time (user and system) of the processes they ran, and a
# summary printed on exit.
#   stage <name> <command...>   runs the command; returns its status
STAGE_TIMES=()
STAGE_TIMES_FILE="$(mktemp)"

# Writes the user and system seconds of this shell's ended children so far
# to the scratch file (`times` must run in this shell itself, not in a
# command substitution's).
stage_children_cpu() {
  times >"$STAGE_TIMES_FILE"
  awk 'NR == 2 {
    for (i = 1; i <= 2; i++) { split($i, t, "m"); sub("s", "", t[2]); s[i] = t[1] * 60 + t[2] }
    printf "%.1f %.1f\n", s[1], s[2]
  }' "$STAGE_TIMES_FILE" >"$STAGE_TIMES_FILE.cpu"
}

stage() {
  local name="$1"
  shift
  echo "=== ${name}"
  local start=$SECONDS user0 sys0 user1 sys1 status=0
  stage_children_cpu
  read -r user0 sys0 <"$STAGE_TIMES_FILE.cpu"
  "$@" || status=$?
  stage_children_cpu
  read -r user1 sys1 <"$STAGE_TIMES_FILE.cpu"
  local line
  line="$(awk -v n="$name" -v w=$((SECONDS - start)) -v u="$user1" -v u0="$user0" -v s="$sys1" -v s0="$sys0" -v st="$status" \
    'BEGIN { printf "%-18s %6d s wall %8.1f s user %7.1f s sys%s", n, w, u - u0, s - s0, st ? "  (failed: " st ")" : "" }')"
  STAGE_TIMES+=("$line")
  echo "=== ${line}"
  return "$status"
}

print_stage_times() {
  echo "=== stage times (CPU: processes that ended within the stage)"
  local line
  for line in "${STAGE_TIMES[@]}"; do
    echo "    $line"
  done
  rm -f "$STAGE_TIMES_FILE" "$STAGE_TIMES_FILE.cpu"
}
trap print_stage_times EXIT
