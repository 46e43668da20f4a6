# Scratch devices for the speed benches, sourced by them: loop devices over files and the
# simulated card, all removed when the script exits. The caller sets $simcard (the card server).

loops=()
files=()
mounts=()
pids=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; rmdir "$m" 2>/dev/null || true; done
  for f in "${files[@]}"; do rm -f "$f"; done
}
trap cleanup EXIT

# Whether the card server is built and FUSE is there.
simulated_card_available() {
  [ -x "$simcard" ] && [ -e /dev/fuse ]
}

# start_simulated_card MIB BYTES_PER_SECOND [SERVER_OPTION...]: serves a card of MIB MiB paced
# to that bandwidth (and what the options add: a fast cache, stalls, a fake) and puts a loop
# device over it; its path is left in $card_loop. The card keeps its bytes in STORE_DIR (/tmp).
start_simulated_card() {
  local mnt
  mnt=$(mktemp -d /tmp/quilvorn-bench-card-XXXXXX)
  mounts+=("$mnt")
  "$simcard" --advertised-bytes=$(($1 * 1048576)) --bandwidth="$2" "${@:3}" --store-dir="${STORE_DIR:-/tmp}" "$mnt" &
  pids+=("$!")
  for _ in $(seq 100); do [ -e "$mnt/card" ] && break; sleep 0.05; done
  card_loop=$(losetup --find --show --direct-io=on "$mnt/card")
  loops+=("$card_loop")
}
