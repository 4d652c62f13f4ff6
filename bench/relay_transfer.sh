#!/usr/bin/env bash
# A relayed transfer against the same transfer sent directly, in one run (root: it makes a
# network namespace with one private address). Engines: R serves the relay, B receives
# (relay-node accepts every offer), A sends the file once directly (devtool send) and once
# through R (relay-send).
#   bench/relay_transfer.sh build/bin/pelvane-devtool [MiB, default 1024]
# Prints both times and the ratio relayed / direct.
set -euo pipefail
DEVTOOL="$(realpath "$1")"
MIB="${2:-1024}"
NS="pvrb$$"
ADDR=10.219.0.1
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" link add pvbench0 type veth peer name pvbench1
ip -n "$NS" addr add "$ADDR/24" dev pvbench0
ip -n "$NS" link set pvbench0 up
ip -n "$NS" link set pvbench1 up
run() { ip netns exec "$NS" "$DEVTOOL" "$@"; }
wait_line() {
  for _ in $(seq 600); do grep -E -m1 -- "$2" "$WORK/$1.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "$1 never printed /$2/" >&2; exit 1
}
now_ms() { date +%s%3N; }

head -c $((MIB * 1024 * 1024)) /dev/urandom > "$WORK/payload.bin"
run relay-serve "$WORK/r" > "$WORK/r.out" 2>&1 & PIDS+=($!)
wait_line r '^ready$' >/dev/null
LINK="$(sed -n 's/^relay link=//p' "$WORK/r.out")"
run relay-join "$WORK/a" "$LINK" >/dev/null
run relay-join "$WORK/b" "$LINK" >/dev/null
run relay-node "$WORK/b" --recv "$WORK/recv" > "$WORK/b.out" 2>&1 & PIDS+=($!)
B_PORT="$(wait_line b '^ready listener_port=' | sed 's/.*=//')"
wait_line b 'ENGINE ready local_id=' >/dev/null
B_ID="$(run identity "$WORK/b")"
wait_line b 'RELAY_CLI connected relay=' >/dev/null

start=$(now_ms)
run send "$WORK/a" "$ADDR:$B_PORT" --expect "$B_ID" "$WORK/payload.bin" > "$WORK/direct.out" 2>&1 || true
direct=$(( $(now_ms) - start ))
grep -q '^sent ' "$WORK/direct.out" || { cat "$WORK/direct.out" >&2; exit 1; }
rm -rf "$WORK/recv"/*

start=$(now_ms)
run relay-send "$WORK/a" "$B_ID" "$WORK/payload.bin" > "$WORK/relayed.out" 2>&1 || true
relayed=$(( $(now_ms) - start ))
[[ "$(tail -n1 "$WORK/relayed.out")" == "transfer status=completed code=none" ]] || { tail "$WORK/relayed.out" >&2; exit 1; }
grep -q 'RELAY_CLI tunnel_dial .* role=initiator .* ok=true' "$WORK/relayed.out" || { echo "not relayed" >&2; exit 1; }

echo "direct_ms=$direct relayed_ms=$relayed size_mib=$MIB"
awk -v r="$relayed" -v d="$direct" 'BEGIN { printf "ratio relayed/direct=%.2f\n", r / d }'
