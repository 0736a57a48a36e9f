#!/usr/bin/env bash
# Sets up, builds and starts the agent in the foreground inside a sandbox:
# a private mount namespace with a throw-away installation root, so nothing
# outside the checkout changes. The development agent core runs beside it.
# Ctrl-C stops both.
#   bash scripts/run-agent.sh [agent options...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The test command's preset: the two commands share one build, and the agent
# runs with the address and undefined-behaviour checks the tests run with.
cmake --preset asan
# Only what runs: the agent, the development agent core and the stand-in
# installer. The whole tree (every test and benchmark) is the test command's.
cmake --build --preset asan --target ynx-agent ynx-devcore ynx_test_installer

exec bash scripts/sandbox-run.sh build/asan/src/app/ynx-agent "$@"
