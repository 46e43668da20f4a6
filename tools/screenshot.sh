#!/usr/bin/env bash
# Takes pictures of the main window under a virtual X server (Xvfb), at 100 % and 200 %
# scaling, so anyone can look at the window without a desktop; then pictures of the Speed page
# and of the Diagnose page idle, during a test and after it, on the card of the fixture's
# reader, of Check capacity's verdict on a fake card and its offer to format the card to its
# real capacity, and of the Inspect page on a card with a FAT32 file system.
#
#   tools/screenshot.sh [output-dir] [screenshot-tool]
#
# Writes main-window.png, main-window-200.png, speed-idle.png, speed-running.png,
# speed-finished.png, diagnose-idle.png, diagnose-running.png, diagnose-finished.png,
# diagnose-capacity.png, diagnose-capacity-offer.png, inspect-read.png and inspect-edited.png (default: build/screenshots; `tools/screenshot.sh
# docs` renews the README's pictures), with quilvorn-screenshot, the program's window driven by
# a tool of its own, which is built in the release build first unless a tool is given. The
# drive list comes from a small fixture tree of a USB card reader and a USB stick, unless
# QUILVORN_REAL_DRIVES=1 asks for the machine's own drives (then no test is run). The reader's
# card is a 256 MiB image file; as root it is a loop device over that file with a mounted ext4
# file system holding some data, so the usage bar has something to show. For the Speed page
# it is, as root, a card served by the tests' card server (built beside the tool) at the speed
# of a real one; Check capacity is pictured, as root, on a fake card of the same server (16 GiB
# reported, 4 GiB real).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
tool=${2:-}
if [[ -z $tool ]]; then
  tools/install-deps.sh
  cmake --preset release -DQUILVORN_BUILD_TOOLS=ON >/dev/null
  cmake --build --preset release -j "$(nproc)" --target quilvorn-screenshot
  tool=build/release/tools/screenshot/quilvorn-screenshot
fi
if [[ ! -x $tool ]]; then
  echo "screenshot.sh: no screenshot tool at $tool" >&2
  exit 1
fi
command -v Xvfb >/dev/null || { echo "screenshot.sh: Xvfb is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid=
loop=
served_pids=()
served_loops=()
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$work/speed-mnt" 2>/dev/null; then
    umount "$work/speed-mnt" || true
  fi
  for served_loop in "${served_loops[@]}"; do
    losetup -d "$served_loop" || true
  done
  for served_pid in "${served_pids[@]}"; do
    kill "$served_pid" 2>/dev/null || true
    wait "$served_pid" 2>/dev/null || true
  done
  if mountpoint -q "$work/mnt" 2>/dev/null; then
    umount "$work/mnt" || true
  fi
  if [[ -n $loop ]]; then
    losetup -d "$loop" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fixture drive list: block/<name> links into devices/ paths that name the bus, as sysfs does.
fixture_disk() { # name bus vendor model sectors [node the dev entry stands for]
  local name=$1 bus=$2 vendor=$3 model=$4 sectors=$5 node=${6:-}
  local device="$work/sys/devices/pci0000:00/0000:00:14.0/$bus/host0/target0:0:0/0:0:0:0"
  mkdir -p "$device/block/$name" "$work/sys/block" "$work/dev"
  printf '%s\n' "$vendor" >"$device/vendor"
  printf '%s\n' "$model" >"$device/model"
  printf '1\n' >"$device/block/$name/removable"
  printf '%s\n' "$sectors" >"$device/block/$name/size"
  ln -s "$device" "$device/block/$name/device"
  ln -s "../devices/pci0000:00/0000:00:14.0/$bus/host0/target0:0:0/0:0:0:0/block/$name" "$work/sys/block/$name"
  if [[ -n $node ]]; then
    ln -s "$node" "$work/dev/$name"
  else
    : >"$work/dev/$name"
  fi
}

# The reader's card (sets card): an image file, as root a loop device over it with a mounted
# ext4 file system.
card=
card_node() {
  local image="$work/card.img"
  truncate -s 256M "$image"
  if [[ $(id -u) == 0 ]] && command -v losetup >/dev/null && command -v mkfs.ext4 >/dev/null &&
    loop=$(losetup --find --show "$image" 2>/dev/null); then
    mkfs.ext4 -q -L PHOTOS "$loop"
    mkdir -p "$work/mnt"
    if mount "$loop" "$work/mnt" 2>/dev/null; then
      head -c 96M /dev/zero >"$work/mnt/DCIM.bin"
      sync
    fi
    card=$loop
  else
    card=$image
  fi
}
# A card of the tests' card server (found beside the tool or where the tests build it) under a
# loop device, as root (sets served): the server's options say what card it is.
served=
serve_card() { # mount-dir-name server-options...
  local name=$1 server=
  shift
  for candidate in "$(dirname "$tool")/simcard/quilvorn-simcard" \
    "$(dirname "$tool")/../../tests/support/simcard/quilvorn-simcard"; do
    if [[ -x $candidate ]]; then
      server=$candidate
      break
    fi
  done
  [[ -n $server && -e /dev/fuse && $(id -u) == 0 ]] && command -v losetup >/dev/null || return 1
  mkdir -p "$work/$name"
  "$server" "$@" --store-dir="$work" "$work/$name" 2>"$work/$name.log" &
  served_pids+=($!)
  for _ in $(seq 100); do
    [[ -e $work/$name/card ]] && break
    sleep 0.1
  done
  [[ -e $work/$name/card ]] || return 1
  served=$(losetup --find --show --direct-io=on "$work/$name/card") || return 1
  served_loops+=("$served")
}
# The Speed page's card (sets speed_card): a card of the same size held to 25 MB/s like a
# real one, with a mounted ext4 file system.
speed_card=
slow_card() {
  serve_card simcard --advertised-bytes=$((256 << 20)) --bandwidth=25000000 || return 1
  mkdir -p "$work/speed-mnt"
  mkfs.ext4 -q -L PHOTOS "$served" || return 1
  mount "$served" "$work/speed-mnt" || return 1
  head -c 24M /dev/zero >"$work/speed-mnt/DCIM.bin"
  sync
  speed_card=$served
}
reader_and_stick() { # the node of the reader's card [its size in sectors]
  rm -rf "$work/sys" "$work/dev"
  fixture_disk sdb usb1/1-2 Generic "SD/MMC Reader" "${2:-524288}" "$1"
  fixture_disk sdc usb1/1-3 SanDisk "Cruzer Blade" 31266816
}

roots=()
if [[ ${QUILVORN_REAL_DRIVES:-0} != 1 ]]; then
  card_node
  reader_and_stick "$card"
  roots=(--sys-root "$work/sys" --dev-root "$work/dev")
fi

# Xvfb picks a free display and writes its number once it accepts clients. The screen is
# large enough that the window keeps its natural size at 200 %.
Xvfb -displayfd 3 -screen 0 3200x2400x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/display ]] || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }
display=:$(head -n1 "$work/display")

for scale in 1 2; do
  picture=$out/main-window.png
  [[ $scale == 1 ]] || picture=$out/main-window-${scale}00.png
  DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale XDG_CONFIG_HOME="$work/config" \
    "$tool" "${roots[@]}" --screenshot "$picture"
  echo "wrote $picture"
done
if [[ ${QUILVORN_REAL_DRIVES:-0} != 1 ]]; then
  # The speed test first: it leaves the card's file system as it was, the Diagnose test erases it.
  if slow_card; then
    reader_and_stick "$speed_card"
  fi
  DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
    "$tool" "${roots[@]}" --speed-shots "$out"
  reader_and_stick "$card"
  DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
    "$tool" "${roots[@]}" --diagnose-shots "$out"
  # Check capacity on a fake card whose addresses past 4 GiB land on those below.
  if serve_card fakecard --advertised-bytes=$((16 << 30)) --real-bytes=$((4 << 30)) --fake=wrap; then
    reader_and_stick "$served" $((16 << 21))
    DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
      XDG_STATE_HOME="$work/state" "$tool" "${roots[@]}" --capacity-shots "$out"
  fi
  # The Inspect page on a card with a fresh FAT32 file system, whose boot sector has text to
  # show; the reader's card is replaced by it.
  if command -v mkfs.fat >/dev/null; then
    truncate -s 64M "$work/fat.img"
    mkfs.fat -F 32 -n QUILVORN "$work/fat.img" >/dev/null
    rm -rf "$work/sys" "$work/dev"
    fixture_disk sdb usb1/1-2 Generic "SD/MMC Reader" 131072 "$work/fat.img"
    DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
      "$tool" "${roots[@]}" --inspect-shots "$out"
  fi
fi
