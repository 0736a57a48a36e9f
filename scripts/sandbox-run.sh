#!/usr/bin/env bash
# Runs a built ynx-agent in the foreground inside a sandbox: private mount and
# network namespaces, a throw-away tmpfs over /opt/zembrix and over
# /var/lib/Zembrix, only loopback up, and a configuration directory seeded
# with a unit configuration and the TLS settings file the agent needs.
# Nothing outside the sandbox changes. Stop it with Ctrl-C.
#   bash scripts/sandbox-run.sh <path to ynx-agent> [agent options...]
set -euo pipefail

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <path to the built ynx-agent> [agent options...]" >&2
  exit 2
fi
AGENT="$(readlink -f "$1")"
shift

if [ -z "${YNX_SANDBOXED:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The sandbox needs root (private mount and network namespaces)." >&2
    exit 1
  fi
  # Re-enter this script inside new namespaces. --fork makes the agent's
  # parent a process of the new namespaces, so the mounts live as long as it.
  # Scratch space for the overlays: a fresh directory, not /tmp itself, so a
  # checkout below /tmp stays visible inside the sandbox.
  SCRATCH="$(mktemp -d /tmp/ynx-sandbox.XXXXXX)"
  set +e
  env YNX_SANDBOXED=1 YNX_SCRATCH="$SCRATCH" unshare --mount --net --fork -- bash "$0" "$AGENT" "$@"
  status=$?
  rmdir "$SCRATCH" 2>/dev/null
  exit "$status"
fi

# From here on: inside the namespaces.
mount --make-rprivate /
mount -t tmpfs -o mode=0700 tmpfs "$YNX_SCRATCH"

# A tmpfs at PARENT/NAME. A missing NAME is created inside the sandbox only:
# the parent gets a writable overlay (or, without overlay support, a tmpfs).
private_dir() {
  local parent="$1" name="$2" tag="$3"
  if [ ! -d "$parent/$name" ]; then
    mkdir -p "$YNX_SCRATCH/$tag-upper" "$YNX_SCRATCH/$tag-work"
    mount -t overlay overlay \
      -o "lowerdir=$parent,upperdir=$YNX_SCRATCH/$tag-upper,workdir=$YNX_SCRATCH/$tag-work" "$parent" 2>/dev/null \
      || mount -t tmpfs -o mode=0755 tmpfs "$parent"
    mkdir -p "$parent/$name"
  fi
  mount -t tmpfs -o mode=0755 tmpfs "$parent/$name"
}
private_dir /opt zembrix opt
private_dir /var/lib Zembrix varlib
ip link set lo up

mkdir -p /opt/zembrix/etc
cat > /opt/zembrix/etc/ynx-agent.yaml <<'YAML'
logger:
  global_log_level: info
listen:
  http: 127.0.0.1:9772
YAML
cat > /opt/zembrix/etc/ynx_tls_config.yaml <<'YAML'
certificate_verification:
  verify_crl: false
  disable_verification: false
YAML

echo "Sandboxed installation root: /opt/zembrix (tmpfs, gone when the agent stops)."
echo "Log files: /opt/zembrix/var/log/ynx-agent. Stop the agent with Ctrl-C."
set +e
"$AGENT" -e --log-console "$@"
status=$?
echo "ynx-agent exited with status $status"
exit "$status"
