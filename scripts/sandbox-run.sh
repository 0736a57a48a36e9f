#!/usr/bin/env bash
# Runs a built ynx-agent in the foreground inside a sandbox: private mount,
# network and process-id namespaces, a throw-away tmpfs over /opt/zembrix,
# /var/lib/Zembrix and /usr/lib/Zembrix, only loopback up, the host's service
# manager hidden, and a configuration directory seeded with a unit
# configuration and the TLS settings file the agent needs.
# Beside the agent runs the development agent core (ynx-devcore), which the
# agent reaches through QMB_ENDPOINT; it reports a backend address only after
# YNX_REGISTER_AFTER_MS (default 12000) milliseconds, so the agent is seen
# polling its registration before it becomes ready. The core offers one agent
# update task, which the agent takes once ready and runs with the stand-in
# installer (tests/support/installer) as the installer's sources.
# Nothing outside the sandbox changes. Ctrl-C stops both.
#   [YNX_DEVCORE=<path to ynx-devcore>] [YNX_INSTALLER=<path to the stand-in installer>]
#     bash scripts/sandbox-run.sh <path to ynx-agent> [agent options...]
# Without them the ynx-devcore and installer of the agent's build tree are used.
set -euo pipefail

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path to the built ynx-agent> [agent options...]" >&2
  exit 2
fi
AGENT="$(readlink -f "$1")"
shift
# built_tool VAR PATH-IN-BUILD-TREE TARGET: VAR, unless set, names the tool
# at PATH-IN-BUILD-TREE of the agent's build tree (build/<preset>).
built_tool() {
  local var="$1" default="$2" target="$3"
  local path="${!var:-$(dirname "$AGENT")/../../$default}"
  if [ ! -x "$path" ]; then
    echo "No $target at $path (build the $target target, or set $var)." >&2
    exit 2
  fi
  printf -v "$var" '%s' "$(readlink -f "$path")"
  export "${var?}"
}
built_tool YNX_DEVCORE tests/support/devcore/ynx-devcore ynx-devcore
built_tool YNX_INSTALLER tests/support/installer/bin/quindle2 ynx_test_installer

if [ -z "${YNX_SANDBOXED:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The sandbox needs root (private mount and network namespaces)." >&2
    exit 1
  fi
  # Re-enter this script inside new namespaces. --fork makes the agent's
  # parent a process of the new namespaces (the init of the new process ids),
  # so the mounts live as long as it. Process ids of its own, with their own
  # /proc: the agent looks for a running installer by its name.
  # Scratch space for the overlays: a fresh directory, not /tmp itself, so a
  # checkout below /tmp stays visible inside the sandbox.
  SCRATCH="$(mktemp -d /tmp/ynx-sandbox.XXXXXX)"
  set +e
  env YNX_SANDBOXED=1 YNX_SCRATCH="$SCRATCH" unshare --mount --net --pid --fork --mount-proc -- bash "$0" "$AGENT" "$@"
  status=$?
  rmdir "$SCRATCH" 2>/dev/null
  exit "$status"
fi

# From here on: inside the namespaces.
# shellcheck source=sandbox-setup.sh
source "$(dirname "$0")/sandbox-setup.sh"
sandbox_mounts "$YNX_SCRATCH"
sandbox_seed ynx-agent info "$YNX_INSTALLER"

# The development agent core. A background job of a script ignores SIGINT, so
# Ctrl-C reaches it through the trap below, as SIGTERM.
REGISTER_AFTER_MS="${YNX_REGISTER_AFTER_MS:-12000}"
cat > "$YNX_SCRATCH/devcore-script.json" <<JSON
[{"afterMs": 0, "path": "/control/tasks/enqueue",
  "body": {"queue": "x#UpdateAgent", "type": "UpdateAgent",
           "argument": {"installer_url": "https://updates.example.test/installer.tar.gz"}}},
 {"afterMs": $REGISTER_AFTER_MS, "path": "/control/registration", "body": {"server": "https://127.0.0.1:9443"}}]
JSON
"$YNX_DEVCORE" --port-file "$YNX_SCRATCH/devcore.port" --script "$YNX_SCRATCH/devcore-script.json" &
DEVCORE_PID=$!
stop_devcore() {
  if kill -0 "$DEVCORE_PID" 2>/dev/null; then
    kill -TERM "$DEVCORE_PID" 2>/dev/null
    wait "$DEVCORE_PID" 2>/dev/null
  fi
}
trap stop_devcore EXIT
# Ctrl-C is for the agent; the script carries on to report its end and then
# stops the agent core.
trap : INT
for _ in $(seq 100); do
  [ -s "$YNX_SCRATCH/devcore.port" ] && break
  if ! kill -0 "$DEVCORE_PID" 2>/dev/null; then
    echo "ynx-devcore did not start." >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$YNX_SCRATCH/devcore.port" ]; then
  echo "ynx-devcore did not report its port." >&2
  exit 1
fi
export QMB_ENDPOINT="127.0.0.1:$(cat "$YNX_SCRATCH/devcore.port")"

echo "Sandboxed installation root: /opt/zembrix (tmpfs, gone when the agent stops)."
echo "Log files: /opt/zembrix/var/log/ynx-agent. Development agent core at $QMB_ENDPOINT;"
echo "it reports a backend address after $REGISTER_AFTER_MS ms and offers one agent update task,"
echo "which the stand-in installer completes. Stop both with Ctrl-C."
set +e
"$AGENT" -e --log-console "$@"
status=$?
echo "ynx-agent exited with status $status"
exit "$status"
