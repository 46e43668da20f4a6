#!/usr/bin/env bash
# The promise checks beside fio on the same simulated cards: random 4 KiB IOPS at queue depth 1
# (quilvorn-cli iops against fio randread/randwrite, 4k, psync, direct, one job), at the deeper
# queue the check takes where the device takes one (against fio's same engine: as many psync
# jobs as the depth, reported as a group; the simulated card sits under a loop device, which
# takes 128) and the
# sustained pass's rate per bucket of bytes written (quilvorn-cli sustain against fio's
# write_bw_log of a 1 MiB sequential write, its per-second bandwidth turned into bytes written).
# Every run gets a fresh card, so that each starts with an empty fast cache. Ratios are ours
# over fio's; the medians are what to quote.
#
#   bench/promise_vs_fio.sh [--quick] [BUILD_DIR]   (root; needs fio, jq and losetup)
#
# --quick: one run of each, 2 s per direction, one card pace, a 384 MiB cache card and no
# peak-memory run; a few minutes in all.
# REPS (3) runs of each; IOPS_SECONDS (5) per direction; IOPS_DELAYS_US ("250 1000") the cards'
# time per request; the cache card: CARD_MIB (1536) at FAST_BW (40000000 bytes/s) into a
# CACHE_MIB (384) cache, AFTER_BW (10000000) after it, rates compared per BUCKET_MIB (128).
# BIG_GIB (64, 0: skip): peak memory of sustain (--bytes BIG_BYTES, default all of it) on a
# card that big, beside fio writing the same, through farm-bench --vs when it is installed.
#
# Figures (--quick, debug build, a quiet machine, load 1.8; ours over fio's): 500 us card,
# read at queue depth 1 1.0004, at 32 0.9998; write at 1 1.0005, at 32 1.0058; sustained
# writing, median per 32 MiB bucket 0.993 (cache found 100663654 bytes of 100663296).
# Under a load of 16-22 single runs ranged 0.43-4.7: compare on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --quick ]; then
  shift
  : "${REPS:=1}" "${IOPS_SECONDS:=2}" "${IOPS_DELAYS_US:=500}" "${CARD_MIB:=384}"
  : "${CACHE_MIB:=96}" "${BUCKET_MIB:=32}" "${BIG_GIB:=0}"
fi
build=${1:-build/dev}
cli=$build/src/cli/quilvorn-cli
simcard=$build/tests/support/simcard/quilvorn-simcard
reps=${REPS:-3}
iops_seconds=${IOPS_SECONDS:-5}
iops_delays=${IOPS_DELAYS_US:-250 1000}
card_mib=${CARD_MIB:-1536}
fast_bw=${FAST_BW:-40000000}
cache_mib=${CACHE_MIB:-384}
after_bw=${AFTER_BW:-10000000}
bucket_mib=${BUCKET_MIB:-128}
big_gib=${BIG_GIB:-64}

for tool in fio jq losetup; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
[ -x "$cli" ] || { echo "build $cli first" >&2; exit 2; }
# The cards keep their bytes in memory: a disk busy with other work would hold up their pace.
export STORE_DIR=${STORE_DIR:-/dev/shm}
source bench/scratch_devices.sh
simulated_card_available || { echo "build $simcard and load fuse first" >&2; exit 2; }
work=$(mktemp -d /tmp/quilvorn-bench-promise-XXXXXX)
trap 'cleanup; rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f\n", (b > 0 ? a / b : 0)}'; }

fio_iops() { # device rw seconds [jobs]: psync, one transfer in flight per job
  fio --name=iops --filename="$1" --direct=1 --ioengine=psync --iodepth=1 --numjobs="${4:-1}" \
      --thread --group_reporting --rw="$2" --bs=4k --size=1G --time_based --runtime="$3" \
      --randrepeat=0 --output-format=json 2>/dev/null | jq -r --arg d "${2#rand}" '.jobs[0][$d].iops'
}

echo "== IOPS, 4 KiB at queue depth 1 and the deeper queue, ${iops_seconds} s per direction, $reps runs"
printf '%-10s %-6s %6s %12s %12s %8s\n' card kind depth quilvorn fio ratio
for delay in $iops_delays; do
  : >"$work/ratios"
  for _ in $(seq "$reps"); do
    start_simulated_card 1024 0 --delay-us="$delay"
    ours=$("$cli" iops "$card_loop" --yes --allow-fixed --json --seconds "$iops_seconds" 2>/dev/null)
    depth=$(jq -r '.queueDepth // empty' <<<"$ours")
    for kind in read write; do
      q=$(jq -r ".${kind}Iops" <<<"$ours")
      f=$(fio_iops "$card_loop" "rand$kind" "$iops_seconds")
      r=$(ratio "$q" "$f")
      echo "$kind 1 $r" >>"$work/ratios"
      printf '%-10s %-6s %6s %12.1f %12.1f %8s\n' "${delay}us" "$kind" 1 "$q" "$f" "$r"
      [ -n "$depth" ] || continue
      K=${kind^}
      q=$(jq -r ".deep${K}Iops" <<<"$ours")
      f=$(fio_iops "$card_loop" "rand$kind" "$iops_seconds" "$depth")
      r=$(ratio "$q" "$f")
      echo "$kind $depth $r" >>"$work/ratios"
      printf '%-10s %-6s %6s %12.1f %12.1f %8s\n' "${delay}us" "$kind" "$depth" "$q" "$f" "$r"
    done
  done
  awk '{print $1, $2}' "$work/ratios" | sort -u | while read -r kind depth; do
    echo "  median ratio, ${delay} us card, $kind at queue depth $depth: $(awk -v k="$kind" -v d="$depth" '$1 == k && $2 == d {print $3}' "$work/ratios" | median)"
  done
done

# Bucket rates "bucket MB/s" from "bytesAtEnd seconds" lines: a sample counts in the bucket
# its middle falls in.
buckets() {
  awk -v b=$((bucket_mib * 1048576)) '
    { start = prev; prev = $1; mid = (start + $1) / 2; k = int(mid / b); bytes[k] += $1 - start; secs[k] += $2; if (k > n) n = k }
    END { for (k = 0; k <= n; k++) if (secs[k] > 0) printf "%d %.4f\n", k, bytes[k] / secs[k] / 1e6 }'
}

echo
echo "== Sustained writing: ${card_mib} MiB card, ${cache_mib} MiB cache at $fast_bw B/s, then $after_bw B/s; MB/s per ${bucket_mib} MiB written"
: >"$work/bucket_ratios"
for rep in $(seq "$reps"); do
  card_opts=(--write-bandwidth="$fast_bw" --fast-cache-bytes=$((cache_mib * 1048576)) --after-cache-bandwidth="$after_bw")
  start_simulated_card "$card_mib" 0 "${card_opts[@]}"
  "$cli" sustain "$card_loop" --yes --allow-fixed --json 2>/dev/null >"$work/ours.json"
  jq -r '.rates[] | "\(.[0]) \(.[1])"' "$work/ours.json" | buckets >"$work/ours.b"
  jq -r '"  quilvorn: cache \(.cacheBytes) bytes (set \('$((cache_mib * 1048576))')), fast \(.fastRate) MB/s, after \(.afterCacheRate) MB/s, fall follows \(.fallFollows)"' "$work/ours.json"
  start_simulated_card "$card_mib" 0 "${card_opts[@]}"
  rm -f "$work"/fio_bw*.log
  fio --name=sustain --filename="$card_loop" --direct=1 --ioengine=psync --numjobs=1 --rw=write \
      --bs=1M --size=$((card_mib * 1048576)) --write_bw_log="$work/fio" --log_avg_msec=1000 \
      --output-format=json >/dev/null 2>&1
  # fio's log: msec, KiB/s over the interval since the previous line, ...
  awk -F', *' '{ secs = ($1 - t) / 1000; t = $1; total += $2 * 1024 * secs; printf "%d %.6f\n", total, secs }' \
    "$work"/fio_bw*.log | buckets >"$work/fio.b"
  join "$work/ours.b" "$work/fio.b" | while read -r k q f; do
    r=$(ratio "$q" "$f")
    echo "$r" >>"$work/bucket_ratios"
    printf '  run %d  bucket %3d  quilvorn %8.2f  fio %8.2f  ratio %s\n' "$rep" "$k" "$q" "$f" "$r"
  done
done
echo "  median ratio per bucket: $(median <"$work/bucket_ratios")"

if [ "$big_gib" -gt 0 ]; then
  echo
  big_bytes=${BIG_BYTES:-$((big_gib * 1073741824))}
  echo "== Peak memory: sustain over $big_bytes bytes of a ${big_gib} GiB card (a wrap fake over 64 MiB, so the store stays small)"
  start_simulated_card $((big_gib * 1024)) 0 --real-bytes=$((64 * 1048576)) --fake=wrap
  if command -v farm-bench >/dev/null; then
    farm-bench -n 1 --warmup 0 --timeout 3600 \
      --vs "fio --name=big --filename=$card_loop --direct=1 --ioengine=psync --rw=write --bs=1M --size=$big_bytes" \
      -- sh -c "exec $cli sustain $card_loop --yes --allow-fixed --json --bytes $big_bytes >$work/big.json 2>$work/big.err"
  else
    /usr/bin/time -f "peak %M KiB, %e s" "$cli" sustain "$card_loop" --yes --allow-fixed --json \
      --bytes "$big_bytes" >"$work/big.json" 2>/dev/null
  fi
  jq -c '{outcome, bytesWritten, badSectors, aliasSeen, findings: (.findings | length), moreFindings}' "$work/big.json" || true
fi
