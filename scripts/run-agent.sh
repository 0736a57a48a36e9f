#!/usr/bin/env bash
# Sets up, builds and starts the agent in the foreground inside a sandbox:
# a private mount namespace with a throw-away installation root, so nothing
# outside the checkout changes. The development agent core runs beside it.
# Ctrl-C stops both.
#   bash scripts/run-agent.sh [agent options...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev

AGENT="build/dev/src/app/ynx-agent"
if [ ! -x "$AGENT" ]; then
  echo "Built; the ynx-agent executable is not part of this build yet." >&2
  exit 0
fi
YNX_DEVCORE="build/dev/tests/support/devcore/ynx-devcore" exec bash scripts/sandbox-run.sh "$AGENT" "$@"
