#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; skips what is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev libqt6sql6-sqlite libqt6sql6-psql
  libblkid-dev libudev-dev libfuse3-dev fuse3
  libexpected-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  util-linux e2fsprogs dosfstools exfatprogs mtools fio jq postgresql
  xvfb xauth fonts-dejavu-core xdg-utils
  dbus udev polkitd udisks2
  clang-format clang-tidy git
  dpkg-dev file
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
