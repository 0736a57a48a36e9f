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
# Only what runs: the agent, the development agent core and the stand-in
# installer. The whole tree (every test and benchmark) is the test command's.
cmake --build --preset dev --target ynx-agent ynx-devcore ynx_test_installer

exec bash scripts/sandbox-run.sh build/dev/src/app/ynx-agent "$@"
