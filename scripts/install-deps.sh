#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
# Safe to run repeatedly: it does nothing when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  libboost-system1.81-dev libboost-thread1.81-dev libboost-chrono1.81-dev
  libboost-log1.81-dev libboost-program-options1.81-dev libboost-filesystem1.81-dev
  libboost-iostreams1.81-dev libboost-date-time1.81-dev libboost-regex1.81-dev
  libboost-atomic1.81-dev
  libssl-dev libsqlite3-dev libyaml-cpp-dev rapidjson-dev
  libflatbuffers-dev flatbuffers-compiler zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 lsb-release procps util-linux
  openssl tinyproxy
  wrk nginx-light
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Another install (unattended upgrades, a second terminal) may hold the
# package manager's locks. apt waits for dpkg's lock by itself when told so;
# the package lists' lock it does not wait for, so a failed attempt that
# names a lock is retried until the same deadline.
LOCK_WAIT_SECONDS="${YNX_APT_LOCK_WAIT:-900}"
apt_waiting() {
  local deadline=$((SECONDS + LOCK_WAIT_SECONDS)) out status
  out="$(mktemp)"
  while :; do
    status=0
    $SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT_SECONDS" "$@" 2>&1 | tee "$out" || status=$?
    if [ "$status" -eq 0 ]; then
      rm -f "$out"
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to lock|is another process using it' "$out" || [ $SECONDS -ge $deadline ]; then
      rm -f "$out"
      return "$status"
    fi
    echo "The package manager is busy (another install holds its lock); waiting..." >&2
    sleep 5
  done
}
apt_waiting update
apt_waiting install -y --no-install-recommends "${missing[@]}"
