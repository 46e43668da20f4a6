#!/usr/bin/env bash
# The fast capacity check beside f3probe (Debian package f3) on the same simulated fakes, each
# paced like a card that writes 20 MB/s and reads 40 MB/s: what each calls the card, the real
# size it names, whether that is right, and how long it took. Both keep the card's data (their
# default modes). Every row gets a fresh card, so neither tool sees what the other wrote.
#
#   bench/fakecheck_vs_f3probe.sh [CLI_BUILD_DIR] [CARD_BUILD_DIR]   (root)
#
# CLI_BUILD_DIR (default build/release) holds quilvorn-cli:
#   cmake --preset release && cmake --build --preset release --target quilvorn-cli
# CARD_BUILD_DIR (default build/dev) holds the simulated card server, which only builds with
# the tests. ROWS="name name ..." runs some rows only; WRITE_BW and READ_BW (bytes/s) set the
# pace; PEER=0 leaves f3probe out.
#
# Figures on a shared 2-core machine (Debian 12, f3 8.0), with other work running beside (load
# 1-5), release quilvorn-cli, cards at 20 MB/s write and 40 MB/s read; one run a row:
#
#   row                          expected | quilvorn  real MB  seconds | f3probe   real MB  seconds
#   genuine-1G                   genuine  | genuine      1024     24.7 | genuine      1024     69.5
#   wrap-1G-at-256M              fake     | fake          256     24.7 | damaged         0     97.1
#   wrap-2G-at-1.5G              fake     | fake         1536     24.5 | genuine      2048    139.0
#   wrap-4G-at-7M                fake     | fake            7     24.9 | damaged         0      3.0
#   limbo-2G-at-1G-cache-32M     fake     | fake         1024     36.5 | fake         1024     26.7
#   limbo-4G-at-1.3G-garbage     fake     | fake         1331     26.2 | fake         1331      0.2
#   window-1G-482M-of-2M         fake     | fake          482     26.5 | fake          480      1.7
#   chain-4G-2G-mask-1.5G        fake     | fake         1536     25.5 | fake         1536      0.2
#   errors-2G-past-512M          fake     | fake          512     25.0 | damaged         0      0.1
#   total                                                     238.5                     337.5
#
# Quilvorn was right on every row, f3probe wrong on five. The two 64 GiB cards, whole-process
# runs of each tool in turn on one card (wall seconds, min / median / max; ratio pair by pair):
#
#   genuine-64G (3 pairs, load 3-4)
#     quilvorn 25.1 / 25.4 / 26.7   f3probe 278.7 / 279.9 / 285.5
#     quilvorn/f3probe 0.090 / 0.091 / 0.093                (before: 0.094 / 0.114 / 0.137)
#   limbo-64G-at-8G-cache-32M (5 pairs, load 2-5)
#     quilvorn 37.5 / 38.9 / 40.6   f3probe  31.7 /  33.5 /  34.4
#     quilvorn/f3probe 1.13 / 1.18 / 1.23                   (before: 1.89 / 2.02 / 2.40)
#
# On the limbo card quilvorn writes 416 MB and reads 496 MB (before: 680 and 760): it flushes
# 128 MB while settling, as before, but each of its two narrowing steps now writes only until
# four samples that lose their data (stamped after the step's probes) read wrong again, 32 MB
# for this 32 MB cache, then as much again: 65 MB a step, where three steps of 255 probes
# wrote 128 MB each. Against the previous build on that card (3 pairs, load about 1), wall
# seconds 36.1 / 36.3 / 36.4 against 46.3 / 56.5 / 56.9, ratio 0.64 / 0.64 / 0.79. f3probe
# is still a little faster there, as it takes the first sign of limbo for the verdict.
#
# With the early stop (samples that lose their data at once, none above keeping it, settle after
# a 4 MiB flush without the reference band) and the echo check above the loss (a 64 MiB flush
# from the card's start and 64 MiB above the loss), one run a row, load 2-4, f3 8.0:
#
#   row                              expected | quilvorn  real MB  seconds | f3probe  real MB  seconds | ratio
#   genuine-1G                       genuine  | genuine      1024     30.1 | genuine     1024     77.8 |  0.39
#   wrap-4G-at-7M                    fake     | fake            7     30.3 | damaged        0      3.6 |  8.42
#   limbo-4G-at-1.3G-garbage         fake     | fake         1331      9.6 | fake        1331      0.3 | 32.00
#   window-1G-482M-of-2M             fake     | fake          482     72.7 | fake         480      2.3 | 31.61
#   errors-2G-past-512M              fake     | fake          512      2.5 | damaged        0      0.1 | 25.00
#   limbo-2G-at-256M-lost-cache-16M  fake     | fake          256     50.9 | fake         256     16.2 |  3.14
#   limbo-2G-at-512M-loose-cache-64M fake     | fake          512     84.4 | fake         512     61.3 |  1.38
#   genuine-1G-bad-last-MiB          damaged  | damaged         -      4.0 | damaged        -      0.1 | 40.00
#
# (errors-2G: 31.0 s before a flush stopped reading through the failing end; window-1G took
# 50.1 s on a second run: its path is unchanged, the load was not.) Whole-process runs of each
# tool in turn on one card, 3 pairs each, wall seconds min / median / max, ratio pair by pair:
#
#   limbo-512M-at-128M-cache-16M  quilvorn 25.1 / 25.8 / 27.1   f3probe 13.2 / 13.5 / 13.6
#                                 quilvorn/f3probe 1.84 / 1.95 / 2.01
#   genuine-512M                  quilvorn 21.0 / 22.1 / 22.4   f3probe 35.9 / 37.2 / 37.4
#                                 quilvorn/f3probe 0.56 / 0.59 / 0.62
#   wrap-512M-at-128M             quilvorn 29.9 / 30.2 / 30.9   f3probe 48.6 / 49.1 / 52.0
#                                 quilvorn/f3probe 0.60 / 0.61 / 0.62
#
# Still slower than f3probe: limbo fakes (about 10 s of stamping and reading 1024 samples
# where f3probe writes a few blocks), fakes with a write cache (the settling flushes 128 MiB),
# a failing end and small windows.
#
# With every fake's end checked through writes that push any cache out (a loose cache as large
# as the storage no longer passes for a tail window, nor its echoes below the end for storage:
# 64 MiB from the card's start and 64 MiB above the end, skipped where a stamp lost past the end
# or a suffix of failed transfers rules a cache out), the pair test reading and writing back
# from the card's start, and places that follow one another read back in one transfer; one run
# a row, on a machine loaded 9 to 12 (so every figure, f3probe's too, is slower than above):
#
#   row                              expected | quilvorn  real MB  seconds | f3probe  real MB  seconds | ratio
#   genuine-1G                       genuine  | genuine      1024     28.4 | genuine     1024     76.9 |   0.37
#   wrap-1G-at-256M                  fake     | fake          256     62.2 | damaged        0    110.1 |   0.56
#   wrap-4G-at-7M                    fake     | fake            7     34.9 | damaged        0      3.2 |  10.91
#   limbo-4G-at-1.3G-garbage         fake     | fake         1331      8.9 | fake        1331      0.2 |  44.50
#   window-1G-482M-of-2M             fake     | fake          482     58.7 | fake         480      1.8 |  32.61
#   chain-4G-2G-mask-1.5G            fake     | fake         1536     68.2 | fake        1536      0.3 | 227.33
#   errors-2G-past-512M              fake     | fake          512      5.0 | damaged        0      0.1 |  50.00
#   limbo-2G-at-256M-lost-cache-16M  fake     | fake          256     56.3 | fake         256     15.2 |   3.70
#   limbo-2G-at-256M-lost-cache-3M   fake     | fake          256     94.8 | fake         256      4.9 |  19.35
#   genuine-1G-bad-last-MiB          damaged  | damaged         -      5.8 | damaged        -      0.1 |  58.00
#
# (genuine-1G, wrap-4G, window-1G, lost-cache-16M and bad-last-MiB from a run of the build just
# before the last two changes, which touch none of their paths but the read-back; errors-2G took
# 14.5 s there, as it still checked below a failing end.) Three more runs of two rows on the
# final build, load 9-12, quilvorn/f3probe run by run (min / median / max):
#
#   limbo-4G-at-1.3G-garbage   quilvorn 8.7 / 22.1 / 26.1 s   ratio 29.0 / 36.8 / 52.2
#   window-1G-482M-of-2M       quilvorn 58.4 / 66.1 / 89.3 s  ratio 33.1 / 34.4 / 37.2
#
# The goal of
# never being slower than f3probe was not met there: genuine cards and large wraps stayed well
# under it; limbo, window and chain fakes were 10 to 230 times slower, cached limbo fakes 4 to 20.
#
# With a first look before the full check (the card's first sector, a sector of 16 samples and
# its last sector, stamped and read back at once; a loss from one place on that no cache can
# explain, the last sector written losing its stamp at once or every transfer there failing,
# is narrowed down by steps of 8 sectors read back at once, with no flush, then the places a
# power of two below that end are checked for a chain's repeated loss) and the shared
# storage test flushing only the least where the settling saw no cache. Whole-process runs of
# each tool in turn on one card, ratio pair by pair, wall seconds min / median / max; debug
# quilvorn-cli, load 3-6 (other builds and tests beside):
#
#   row                          runs  quilvorn s (median)  f3probe s (median)  quilvorn/f3probe
#   limbo-4G-at-1.3G-garbage       5          0.14                0.27          0.45 / 0.64 / 1.04
#   errors-2G-past-512M            5          0.26                0.07          2.67 / 3.99 / 5.43
#   genuine-1G-bad-last-MiB        5          0.16                0.07          1.84 / 2.35 / 4.83
#   genuine-1G-bad-last-sector     5          0.19                0.07          1.89 / 2.56 / 4.24
#   chain-4G-2G-mask-1.5G          3         36.6                 0.16           188 /  220 /  236
#   window-1G-482M-of-2M           3         33.6                 3.13          10.6 / 10.6 / 26.3
#   wrap-4G-at-7M                  3         27.7                 3.15          6.83 / 9.30 / 10.0
#
# (The last three with steps of 32 and 32 samples, which their path does not use past the
# first look; bad-last-sector now names the last 512 bytes, not the last 4096.) Still slower
# than f3probe: the error tail and failing ends by 0.1 to 0.2 s (the process's own start, one
# journal sync per step, and the check below the end); every fake whose addresses repeat (chain, window, small
# wraps) and every cached fake, which go on to the full check: it stamps a 64 MiB reference
# band and 1024 samples and flushes 128 MiB before its first conclusive reading, whatever the
# first look saw. A first look that also follows repeats it sees at once (a loose cache is
# the only cache that shows another address's stamp) is what is left to do.
#
# With the first look's last stamp, written last and lost at once, taken as proof that no write
# cache answers (every kind of cache holds the last write or its slot): the samples read back at
# once are the settled reading, no reference band where samples already share storage, no
# flushes and no test of sharing through writes elsewhere. Only a card that loses the end of
# its address space at once takes this path: of these rows, the chain. Debug quilvorn-cli, load
# 6-15, one fresh card per run, each tool in turn, 6 pairs:
#
#   row                          runs  quilvorn s (median)  f3probe s (median)  quilvorn/f3probe
#   chain-4G-2G-mask-1.5G          6          6.4                 1.05          2.61 / 8.75 / 25.5
#
# (220 before; it now writes only its samples and probes, no band and no flush.) The same
# runs gave limbo-4G-at-1.3G-garbage 1.33, errors-2G-past-512M 2.00 and
# genuine-1G-bad-last-MiB 1.00 (paths unchanged, one run each). The other rows take the paths
# measured above: limbo 0.64, error tail 4.0, bad last MiB 2.35, bad last sector 2.56, tail
# window 10.6, wrap 4G@7M 9.3, lost-writes cache 16M 3.7, 3M 19.4. Left to do: repeats that show at once on a card whose end keeps data (wraps,
# tail windows) and cached fakes still go through the whole settling (a 64 MiB band and at
# least 128 MiB of flushes) before their first conclusive reading; a loose cache can show
# another address's stamp at once, so an alias alone does not rule a cache out.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/release}/src/cli/quilvorn-cli
simcard=${2:-build/dev}/tests/support/simcard/quilvorn-simcard
write_bw=${WRITE_BW:-20000000}
read_bw=${READ_BW:-40000000}
peer=${PEER:-1}

[ "$(id -u)" = 0 ] || { echo "run as root (loop devices, FUSE)" >&2; exit 2; }
[ -x "$cli" ] || { echo "build $cli first (see the head of this script)" >&2; exit 2; }
if [ "$peer" = 1 ] && ! command -v f3probe >/dev/null; then
  echo "f3probe is needed (apt-get install f3), or PEER=0" >&2; exit 2
fi
source bench/scratch_devices.sh
simulated_card_available || { echo "build $simcard and load fuse first" >&2; exit 2; }

journals=$(mktemp -d /tmp/quilvorn-bench-journal-XXXXXX)
trap 'cleanup; rm -rf "$journals"' EXIT

MiB=1048576
GiB=1073741824
# name | advertised bytes | card server options | expected verdict | expected real bytes
rows=(
  "genuine-1G|$GiB||genuine|$GiB"
  "wrap-1G-at-256M|$GiB|--real-bytes=$((256 * MiB))|fake|$((256 * MiB))"
  "wrap-2G-at-1.5G|$((2 * GiB))|--real-bytes=$((1536 * MiB))|fake|$((1536 * MiB))"
  "wrap-4G-at-7M|$((4 * GiB))|--real-bytes=$((7 * MiB))|fake|$((7 * MiB))"
  "limbo-2G-at-1G-cache-32M|$((2 * GiB))|--fake=limbo --real-bytes=$GiB --write-cache-bytes=$((32 * MiB))|fake|$GiB"
  "limbo-4G-at-1.3G-garbage|$((4 * GiB))|--fake=limbo --read-back=garbage --real-bytes=$((1331 * MiB))|fake|$((1331 * MiB))"
  "window-1G-482M-of-2M|$GiB|--fake=window --real-bytes=$((482 * MiB)) --window-bytes=$((2 * MiB))|fake|$((482 * MiB))"
  "chain-4G-2G-mask-1.5G|$((4 * GiB))|--fake=chain --mask-bytes=$((2 * GiB)) --real-bytes=$((1536 * MiB))|fake|$((1536 * MiB))"
  "errors-2G-past-512M|$((2 * GiB))|--fake=error-tail --real-bytes=$((512 * MiB))|fake|$((512 * MiB))"
  "limbo-2G-at-256M-lost-cache-48M|$((2 * GiB))|--fake=limbo --real-bytes=$((256 * MiB)) --write-cache-bytes=$((48 * MiB)) --write-cache-kind=dropped|fake|$((256 * MiB))"
  "limbo-2G-at-256M-lost-cache-16M|$((2 * GiB))|--fake=limbo --real-bytes=$((256 * MiB)) --write-cache-bytes=$((16 * MiB)) --write-cache-kind=dropped|fake|$((256 * MiB))"
  "limbo-2G-at-256M-lost-cache-3M|$((2 * GiB))|--fake=limbo --real-bytes=$((256 * MiB)) --write-cache-bytes=$((3 * MiB)) --write-cache-kind=dropped|fake|$((256 * MiB))"
  "limbo-2G-at-512M-loose-cache-64M|$((2 * GiB))|--fake=limbo --real-bytes=$((512 * MiB)) --write-cache-bytes=$((64 * MiB)) --write-cache-kind=loose|fake|$((512 * MiB))"
  "window-4G-3.9G-of-1M|$((4 * GiB))|--fake=window --real-bytes=$((3990 * MiB)) --window-bytes=$MiB|fake|$((3990 * MiB))"
  "genuine-1G-bad-last-MiB|$GiB|--read-error=$((GiB - MiB)):$GiB --write-error=$((GiB - MiB)):$GiB|damaged|$((GiB - MiB))"
  "genuine-1G-bad-last-sector|$GiB|--read-error=$((GiB - 512)):$GiB --write-error=$((GiB - 512)):$GiB|damaged|$((GiB - 512))"
  "genuine-64G|$((64 * GiB))||genuine|$((64 * GiB))"
  "limbo-64G-at-8G-cache-32M|$((64 * GiB))|--fake=limbo --real-bytes=$((8 * GiB)) --write-cache-bytes=$((32 * MiB))|fake|$((8 * GiB))"
)

# start_card ADVERTISED OPTIONS: a fresh paced card; its loop device in $card_loop.
start_card() {
  local mnt
  mnt=$(mktemp -d /tmp/quilvorn-bench-card-XXXXXX)
  mounts+=("$mnt")
  # shellcheck disable=SC2086
  "$simcard" --advertised-bytes="$1" $2 --write-bandwidth="$write_bw" \
    --read-bandwidth="$read_bw" --store-dir=/tmp "$mnt" &
  pids+=("$!")
  for _ in $(seq 200); do [ -e "$mnt/card" ] && break; sleep 0.05; done
  card_loop=$(losetup --find --show --direct-io=on "$mnt/card")
  loops+=("$card_loop")
}

stop_card() {
  losetup -d "${loops[-1]}"; unset 'loops[-1]'
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'
  fusermount3 -u "${mounts[-1]}" 2>/dev/null || true; rmdir "${mounts[-1]}"; unset 'mounts[-1]'
}

now() { date +%s.%N; }

# right VERDICT REAL EXPECTED_VERDICT EXPECTED_REAL: "ok" when the verdict matches and the
# real size is within 1 MiB.
right() {
  if [ "$1" != "$3" ]; then echo "WRONG"; return; fi
  if [ "$1" = damaged ]; then echo "ok"; return; fi
  local d=$(( ${2:-0} - $4 )); [ $d -lt 0 ] && d=$(( -d ))
  [ $d -le $MiB ] && echo "ok" || echo "WRONG"
}

run_ours() { # prints: verdict real seconds
  local start end json verdict real
  start=$(now)
  json=$("$cli" fakecheck "$card_loop" --allow-fixed --yes --json --journal-dir "$journals" \
    2>/dev/null | tail -n 1) || true
  end=$(now)
  verdict=$(sed -n 's/.*"verdict":"\([a-z]*\)".*/\1/p' <<<"$json")
  real=$(sed -n 's/.*"realBytes":\([0-9]*\).*/\1/p' <<<"$json")
  echo "${verdict:-none} ${real:-0} $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')"
}

run_f3probe() { # prints: verdict real seconds
  local start end out verdict blocks
  start=$(now)
  out=$(f3probe "$card_loop" 2>&1) || true
  end=$(now)
  case "$out" in
    *"is the real thing"*) verdict=genuine ;;
    *"is a counterfeit"*) verdict=fake ;;
    *"is damaged"*) verdict=damaged ;;
    *) verdict=none ;;
  esac
  blocks=$(sed -n 's/.*\*Usable\* size:.*(\([0-9]*\) blocks).*/\1/p' <<<"$out")
  echo "$verdict $(( ${blocks:-0} * 512 )) $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')"
}

printf "simulated cards at %s B/s write, %s B/s read\n\n" "$write_bw" "$read_bw"
printf "%-34s %-8s | %-8s %8s %8s %-5s | %-8s %8s %8s %-5s | %s\n" row expected \
  quilvorn "real MB" seconds "" f3probe "real MB" seconds "" "time ratio"
total_ours=0; total_peer=0; wrong_ours=0
for row in "${rows[@]}"; do
  IFS='|' read -r name advertised options want_verdict want_real <<<"$row"
  if [ -n "${ROWS:-}" ] && ! grep -qw -- "$name" <<<"$ROWS"; then continue; fi
  start_card "$advertised" "$options"
  read -r ours_v ours_r ours_t < <(run_ours)
  stop_card
  ours_ok=$(right "$ours_v" "$ours_r" "$want_verdict" "$want_real")
  [ "$ours_ok" = ok ] || wrong_ours=$((wrong_ours + 1))
  total_ours=$(awk -v a="$total_ours" -v b="$ours_t" 'BEGIN { print a + b }')
  peer_cols="-"
  if [ "$peer" = 1 ]; then
    start_card "$advertised" "$options"
    read -r peer_v peer_r peer_t < <(run_f3probe)
    stop_card
    total_peer=$(awk -v a="$total_peer" -v b="$peer_t" 'BEGIN { print a + b }')
    peer_cols=$(printf "%-8s %8d %8.1f %-5s | %s" "$peer_v" $((peer_r / MiB)) "$peer_t" \
      "$(right "$peer_v" "$peer_r" "$want_verdict" "$want_real")" \
      "$(awk -v a="$ours_t" -v b="$peer_t" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')")
  fi
  printf "%-34s %-8s | %-8s %8d %8.1f %-5s | %s\n" "$name" "$want_verdict" "$ours_v" \
    $((ours_r / MiB)) "$ours_t" "$ours_ok" "$peer_cols"
done
printf "\n%-43s | %-8s %8s %8.1f %-5s | %-8s %8s %8.1f\n" "total" "" "" "$total_ours" "" "" "" \
  "$total_peer"
[ "$wrong_ours" = 0 ] || { echo "quilvorn was wrong on $wrong_ours rows" >&2; exit 1; }
