#!/usr/bin/env bash
# What the speed engine measures on the simulated card paced to a known bandwidth, beside that
# bandwidth. The range averages should be the bandwidth in MB/s (1,000,000 bytes, the unit of
# every rate); single positions, timed over one transfer each, stray with the scheduler; the
# packets of 1 MiB and more, timed on the same card, should come out as the range rates.
#
#   bench/speed_card_rates.sh [BUILD_DIR]   (root; default BUILD_DIR build/dev)
#
# CARD_MIB (4) and CARD_BANDWIDTH (8000000 bytes/s) set the card, REPEAT (3) the packet passes
# per size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
bench=$build/bench/speed_engine_bench
simcard=$build/tests/support/simcard/quilvorn-simcard
card_mib=${CARD_MIB:-4}
card_bandwidth=${CARD_BANDWIDTH:-8000000}
repeat=${REPEAT:-3}

command -v losetup >/dev/null || { echo "losetup is needed" >&2; exit 2; }
[ -x "$bench" ] || { echo "build $bench first (cmake --build --preset dev --target speed_engine_bench)" >&2; exit 2; }
source bench/scratch_devices.sh
simulated_card_available || { echo "build $simcard and load fuse first" >&2; exit 2; }

start_simulated_card "$card_mib" "$card_bandwidth"
"$bench" "$card_loop" "$repeat" | awk -v bw="$card_bandwidth" -v mib="$card_mib" '
  $1 == "packet" && $2 >= 1048576 { packets += $4 + $5; n += 2 }
  $1 == "range" { avgR = $3; avgW = $4; minR = $5; minW = $6; maxR = $7; maxW = $8 }
  END {
    pace = bw / 1000000
    printf "simulated card, %d MiB at %d bytes/s = %.2f MB/s\n\n", mib, bw, pace
    printf "%-30s %10s %10s %12s\n", "range (MB/s)", "read", "write", "expected"
    printf "%-30s %10.2f %10.2f %12.2f\n", "average", avgR, avgW, pace
    printf "%-30s %10.2f %10.2f\n", "slowest position", minR, minW
    printf "%-30s %10.2f %10.2f\n", "fastest position", maxR, maxW
    printf "%-30s %10.1f%% %9.1f%%\n", "average beside the pace", 100 * avgR / pace, 100 * avgW / pace
    if (n > 0 && avgR + avgW > 0)
      printf "\npackets of 1 MiB and more / range average: %.4f (expected 1.0)\n",
        (packets / n) / ((avgR + avgW) / 2)
  }'
