#!/usr/bin/env bash
# Installs what building, running and testing need, on Debian 12, as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang
  qt6-base-dev qt6-svg-dev libgl-dev qtkeychain-qt6-dev
  libjack-jackd2-dev jackd2 libkissfft-dev libbenchmark-dev
  xvfb xauth x11-utils sox ffmpeg iproute2 procps psmisc
  dbus dbus-x11 gnome-keyring libsecret-tools
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
