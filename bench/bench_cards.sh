#!/usr/bin/env bash
# The bench on simulated cards: what the cards move together, what many cards cost in memory,
# and whether a frozen card slows the others.
#
#   bench/bench_cards.sh [BUILD_DIR]   (root; default BUILD_DIR build/dev)
#
# 1. 4 cards at 20 MB/s each, the stamped diagnosis on all: together they should move at least
#    70 MB/s (the bytes of all cards over the longest card's time).
# 2. 16 cards at once: the program's peak memory (goal: under 300 MB).
# 3. 4 cards again with the first frozen after 2 s: the others' rates beside run 1 (goal:
#    within 5 %).
# CARD_MIB (64), CARD_BANDWIDTH (20000000 bytes/s), MANY (16) and TEST (diagnose) change them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
cli=$build/src/cli/quilvorn-cli
simcard=$build/tests/support/simcard/quilvorn-simcard
card_mib=${CARD_MIB:-64}
card_bandwidth=${CARD_BANDWIDTH:-20000000}
many=${MANY:-16}
test=${TEST:-diagnose}

command -v losetup >/dev/null || { echo "losetup is needed" >&2; exit 2; }
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 2; }
[ -x "$cli" ] || { echo "build $cli first" >&2; exit 2; }
source bench/scratch_devices.sh
simulated_card_available || { echo "build $simcard and load fuse first" >&2; exit 2; }

# The history and the journals of these runs stay out of the user's.
home=$(mktemp -d /tmp/quilvorn-bench-home-XXXXXX)
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state
trap 'cleanup; rm -rf "$home"' EXIT

# cards N: N fresh cards; their loop devices in $slots (comma-separated), servers in $servers.
cards() {
  local list=() i
  servers=()
  for i in $(seq "$1"); do
    start_simulated_card "$card_mib" "$card_bandwidth"
    list+=("$card_loop")
    servers+=("${pids[-1]}")
  done
  slots=$(IFS=,; echo "${list[*]}")
}

run_bench() { # OUTPUT [time options...]
  local out=$1
  shift
  "$@" "$cli" bench --test "$test" --slots "$slots" --allow-fixed --yes --json >"$out" || true
}

ended() { jq -c 'select(.event == "ended")' "$1"; }

echo "== 1. 4 cards at $((card_bandwidth / 1000000)) MB/s, $test"
cards 4
run_bench "$home/four.json"
ended "$home/four.json" | jq -s -r '
  (map(.bytesMoved) | add) as $bytes | (map(.seconds) | max) as $s |
  (map("\(.device)  \(.verdict)  \(.rateMBps * 100 | round / 100) MB/s") | .[]),
  "together: \($bytes / $s / 1e6 * 100 | round / 100) MB/s (goal: at least 70)"'
declare -A alone
while read -r device rate; do alone[$device]=$rate; done < <(ended "$home/four.json" | jq -r '"\(.device) \(.rateMBps)"')

echo "== 2. $many cards at once: peak memory"
cleanup; loops=(); files=(); mounts=(); pids=()
cards "$many"
run_bench "$home/many.json" /usr/bin/time -f "%M" -o "$home/rss"
echo "peak resident memory: $(( $(cat "$home/rss") / 1024 )) MB (goal: under 300)"
echo "verdicts: $(ended "$home/many.json" | jq -r .verdict | sort | uniq -c | tr '\n' ' ')"

echo "== 3. 4 cards, the first frozen after 2 s"
cleanup; loops=(); files=(); mounts=(); pids=()
cards 4
frozen=${servers[0]}
first=${slots%%,*}
( sleep 2; kill -STOP "$frozen" ) &
"$cli" bench --test "$test" --slots "$slots" --allow-fixed --yes --json >"$home/frozen.json" &
bench_pid=$!
# The others end on their own; the frozen card answers again once they have.
until [ "$(ended "$home/frozen.json" 2>/dev/null | wc -l)" -ge 3 ]; do sleep 0.5; done
kill -CONT "$frozen"
wait "$bench_pid" || true
ended "$home/frozen.json" | jq -r --arg first "$first" 'select(.device != $first) | "\(.device) \(.rateMBps)"' |
  while read -r device rate; do
    # Devices differ between runs: compare with the mean of run 1.
    base=$(printf '%s\n' "${alone[@]}" | awk '{s += $1} END {print s / NR}')
    awk -v d="$device" -v r="$rate" -v b="$base" 'BEGIN {
      printf "%s  %.2f MB/s, %.1f %% of the cards alone (goal: within 5 %%)\n", d, r, 100 * r / b }'
  done
echo "frozen card: $(ended "$home/frozen.json" | jq -r --arg first "$first" 'select(.device == $first) | .verdict')"
