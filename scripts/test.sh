#!/usr/bin/env bash
# Sets up, builds every target (the benchmarks too) and runs the whole test
# suite, then the ThreadSanitizer pass.
# The suite runs inside a private network namespace where only loopback is
# up, so no test can reach anything but 127.0.0.0/8 and ::1.
#   bash scripts/test.sh [preset] [--no-tsan | --tsan-only]   (default preset: asan)
#
# After the suite of the asan preset, the test executables listed in
# scripts/tsan-targets.txt are built with the tsan preset and run under
# ThreadSanitizer with scripts/tsan-suppressions.txt. --no-tsan skips that
# pass, --tsan-only runs nothing else. Each stage prints the time it took.
set -euo pipefail
cd "$(dirname "$0")/.."

PRESET=asan
TSAN=yes
SUITE=yes
for arg in "$@"; do
  case "$arg" in
    --no-tsan) TSAN=no ;;
    --tsan-only) SUITE=no ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) PRESET="$arg" ;;
  esac
done
if [ "$PRESET" != asan ]; then
  TSAN=no
fi

JOBS="$(nproc)"
# The slow tests start first and mostly wait out real time-outs: two slots
# beyond one per core keep them from idling the cores.
SUITE_JOBS=$((JOBS + 2))
# shellcheck source=stages.sh
source scripts/stages.sh

# Runs a command inside a private network namespace with loopback up.
in_netns() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
  else
    unshare --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
  fi
}

stage install bash scripts/install-deps.sh
# The TSan pass runs even when the suite failed; the script fails at the end.
suite=0
if [ "$SUITE" = yes ]; then
  stage configure cmake --preset "$PRESET"
  stage build cmake --build --preset "$PRESET"
  stage test in_netns ctest --preset "$PRESET" -j "$SUITE_JOBS" --timeout 300 || suite=$?
fi

if [ "$TSAN" = yes ]; then
  mapfile -t TARGETS < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' scripts/tsan-targets.txt | grep -v '^$')
  # Only frames inside Boost's uninstrumented libraries are suppressed; the
  # tests hand the same options to the executables they start.
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt halt_on_error=0 second_deadlock_stack=1"
  stage "tsan build" bash -c '
    cmake --preset tsan -DYNX_TEST_TARGETS_FILE="$PWD/scripts/tsan-targets.txt" -DYNX_TEST_TIMEOUT_SCALE=4 &&
    cmake --build --preset tsan --target "$@"' bash "${TARGETS[@]}"
  stage "tsan test" in_netns ctest --preset tsan -j "$JOBS" --timeout 600
fi
exit "$suite"
