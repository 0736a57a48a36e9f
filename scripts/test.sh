#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
# The suite runs inside a private network namespace where only loopback is
# up, so no test can reach anything but 127.0.0.0/8 and ::1.
#   bash scripts/test.sh [preset]        (default preset: asan)
set -euo pipefail
cd "$(dirname "$0")/.."

PRESET="${1:-asan}"
bash scripts/install-deps.sh

cmake --preset "$PRESET"
cmake --build --preset "$PRESET"

JOBS="$(nproc)"
CTEST=(ctest --preset "$PRESET" -j "$JOBS" --timeout 300)

if [ "$(id -u)" -eq 0 ]; then
  unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "${CTEST[@]}"
else
  unshare --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' bash "${CTEST[@]}"
fi
