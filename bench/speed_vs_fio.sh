#!/usr/bin/env bash
# The speed engine's rates beside fio's, for the same block sizes on the same device.
#
#   bench/speed_vs_fio.sh [BUILD_DIR]        (root; needs fio and jq; default BUILD_DIR build/dev)
#
# Two scratch devices: a loop device over a file in /dev/shm (memory speed), and the simulated
# card (FUSE, paced to CARD_BANDWIDTH bytes/s) under a loop device. fio reads and writes them
# with O_DIRECT and psync, one job, the same bytes per pass as the engine (512 KiB, or one
# packet where larger), the same number of passes; the range line compares the engine's per-MiB read and
# write-back with fio's sequential 1 MiB read and write of the whole device.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
bench=$build/bench/speed_engine_bench
simcard=$build/tests/support/simcard/quilvorn-simcard
# Memory runs are short: many passes, so that fio's millisecond run times mean something.
shm_repeat=${SHM_REPEAT:-200}
card_repeat=${CARD_REPEAT:-3}
shm_mib=${SHM_MIB:-256}
card_mib=${CARD_MIB:-32}
card_bandwidth=${CARD_BANDWIDTH:-20000000}

for tool in fio jq losetup; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
[ -x "$bench" ] || { echo "build $bench first (cmake --build --preset dev --target speed_engine_bench)" >&2; exit 2; }

source bench/scratch_devices.sh

# fio's bandwidth in MB/s (1,000,000 bytes) for one direction and block size.
fio_rate() { # device rw bs size loops
  fio --name=pass --filename="$1" --direct=1 --ioengine=psync --numjobs=1 --rw="$2" \
      --bs="$3" --size="$4" --loops="$5" --output-format=json 2>/dev/null |
    jq -r --arg d "${2#rand}" '.jobs[0][$d].bw_bytes / 1000000 | . * 100 | round / 100'
}

compare() { # label device repeat
  local label=$1 dev=$2 repeat=$3
  echo
  echo "== $label ($dev)"
  printf '%-8s %10s %12s %12s %12s %12s\n' size transfers "engine read" "fio read" "engine write" "fio write"
  local out; out=$("$bench" "$dev" "$repeat")
  while read -r kind a b c d; do
    if [ "$kind" = packet ]; then
      local bytes=$a n=$b
      local fr fw
      fr=$(fio_rate "$dev" read "$bytes" $((bytes * n)) "$repeat")
      fw=$(fio_rate "$dev" write "$bytes" $((bytes * n)) "$repeat")
      printf '%-8s %10s %12s %12s %12s %12s\n' "$((bytes / 1024))k" "$n" "$c" "$fr" "$d" "$fw"
    else
      local size=$((a * 1048576))
      local fr fw
      fr=$(fio_rate "$dev" read 1M "$size" 1)
      fw=$(fio_rate "$dev" write 1M "$size" 1)
      printf '%-8s %10s %12s %12s %12s %12s\n' range "$a" "$b" "$fr" "$c" "$fw"
    fi
  done <<<"$out"
}

echo "Rates in MB/s (1,000,000 bytes)."

shm_file=$(mktemp /dev/shm/quilvorn-bench-XXXXXX)
files+=("$shm_file")
truncate -s "${shm_mib}M" "$shm_file"
shm_loop=$(losetup --find --show "$shm_file")
loops+=("$shm_loop")
compare "loop over /dev/shm, ${shm_mib} MiB, $shm_repeat passes per size" "$shm_loop" "$shm_repeat"

if simulated_card_available; then
  start_simulated_card "$card_mib" "$card_bandwidth"
  compare "simulated card, ${card_mib} MiB at $card_bandwidth bytes/s, $card_repeat passes per size" \
    "$card_loop" "$card_repeat"
else
  echo "(no simulated card: build $simcard and load fuse)"
fi
