#!/usr/bin/env bash
# Throughput of the diagnosis engine beside fio (sequential, O_DIRECT, 1 MiB, one job, queue
# depth 1) on the same devices: a loop device over a file in /dev/shm (fast, so the engine's own
# cost shows) and the simulated card (a FUSE file under a loop device). Prints engine / fio for
# the write pass and the read+verify pass, in sector and in block units. Needs root and fio.
#
#   bench/diag_vs_fio.sh [--build DIR] [--simcard PATH] [--shm-bytes N] [--card-bytes N] [--reps N]
#
# DIR holds bench/diag_bench (cmake --preset release -DQUILVORN_BUILD_BENCH=ON &&
# cmake --build --preset release --target diag_bench); PATH is the card server from a build
# with tests (build/dev/tests/support/simcard/quilvorn-simcard).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
simcard=build/dev/tests/support/simcard/quilvorn-simcard
shm_bytes=$((1024 << 20))
card_bytes=$((256 << 20))
reps=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --simcard) simcard=$2; shift 2 ;;
    --shm-bytes) shm_bytes=$2; shift 2 ;;
    --card-bytes) card_bytes=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bench=$build/bench/diag_bench
[[ $(id -u) -eq 0 ]] || { echo "needs root (loop devices)" >&2; exit 2; }
command -v fio >/dev/null || { echo "needs fio" >&2; exit 2; }
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 2; }

work=$(mktemp -d /dev/shm/quilvorn-bench-XXXXXX)
loops=()
server=
# A loop device still open somewhere (udev, a late close) detaches later: wait for it.
detach() {
  local _
  for _ in $(seq 50); do
    losetup -d "$1" 2>/dev/null || true
    losetup "$1" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  echo "could not detach $1" >&2
}
cleanup() {
  for l in "${loops[@]}"; do detach "$l"; done
  if [[ -n $server ]]; then
    fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# MiB/s of one fio run: fio_rate DEVICE read|write BYTES
fio_rate() {
  fio --name=diag --filename="$1" --rw="$2" --bs=1M --direct=1 --numjobs=1 --iodepth=1 \
    --ioengine=psync --size="$3" --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; print("%.1f" % (j[sys.argv[1]]["bw_bytes"] / 1048576))' "$2"
}

# MiB/s of one engine pass: engine_rate DEVICE write|read sector|block
engine_rate() {
  local line
  line=$("$bench" "$1" "$2" "$3") || { echo "engine $2 pass found errors on $1" >&2; exit 1; }
  awk '{print $3}' <<<"$line"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One table block per medium: measure NAME DEVICE BYTES
measure() {
  local name=$1 dev=$2 bytes=$3 unit
  for unit in sector block; do
    local ew=() fw=() er=() fr=() i
    for ((i = 0; i < reps; i++)); do
      # fio's writes overwrite the pattern, so each engine read follows an engine write.
      fw+=("$(fio_rate "$dev" write "$bytes")")
      ew+=("$(engine_rate "$dev" write "$unit")")
      fr+=("$(fio_rate "$dev" read "$bytes")")
      er+=("$(engine_rate "$dev" read "$unit")")
    done
    local e f
    e=$(printf '%s\n' "${ew[@]}" | median); f=$(printf '%s\n' "${fw[@]}" | median)
    printf '%-22s %-12s %-7s %10s %10s %7.2f\n' "$name" write "$unit" "$e" "$f" "$(awk -v e="$e" -v f="$f" 'BEGIN {print e / f}')"
    e=$(printf '%s\n' "${er[@]}" | median); f=$(printf '%s\n' "${fr[@]}" | median)
    printf '%-22s %-12s %-7s %10s %10s %7.2f\n' "$name" read+verify "$unit" "$e" "$f" "$(awk -v e="$e" -v f="$f" 'BEGIN {print e / f}')"
  done
}

printf '%-22s %-12s %-7s %10s %10s %7s\n' medium pass unit "engine" "fio" ratio
printf '%-22s %-12s %-7s %10s %10s %7s\n' "" "" "" "MiB/s" "MiB/s" ""

truncate -s "$shm_bytes" "$work/shm.img"
shm_loop=$(losetup -f --show "$work/shm.img")
loops+=("$shm_loop")
measure "loop over /dev/shm" "$shm_loop" "$shm_bytes"
detach "$shm_loop"; loops=(); rm -f "$work/shm.img"

if [[ -x $simcard ]]; then
  mkdir -p "$work/mnt"
  "$simcard" --advertised-bytes="$card_bytes" --store-dir="$work" "$work/mnt" 2>/dev/null &
  server=$!
  for _ in $(seq 100); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
  card_loop=$(losetup -f --show --direct-io=on "$work/mnt/card" 2>/dev/null ||
              losetup -f --show "$work/mnt/card")
  loops+=("$card_loop")
  measure "simulated card" "$card_loop" "$card_bytes"
else
  echo "simulated card: $simcard not built, skipped" >&2
fi
