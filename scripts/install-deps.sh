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
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
