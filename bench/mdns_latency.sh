#!/usr/bin/env bash
# Discovery latency in the test namespaces (root; see engine/testing/netns_harness.sh):
# from starting an engine's advertising in namespace A to the Observed event of an engine in
# namespace B, against avahi-publish-service in A seen resolved by avahi-browse in B.
#   bench/mdns_latency.sh build/bin/pelvane-devtool [rounds, default 5]
# Prints each round and the medians with their ratio (engine / avahi tools).
set -euo pipefail
DEVTOOL="$(realpath "$1")"
ROUNDS="${2:-5}"
source "$(dirname "$0")/../engine/testing/netns_harness.sh"
harness_setup

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

start_engine B observer 7002 "Observer"
wait_line observer '^advertising' >/dev/null
# The advertiser's identity is made once, so a round measures advertising, not key generation.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent" "$DEVTOOL" mdns run "$HARNESS_DIR/adv.data" --port 7001 --name Adv \
  </dev/null >/dev/null 2>&1 || true

mkfifo "$HARNESS_DIR/adv.stdin"
exec {adv_stdin}<>"$HARNESS_DIR/adv.stdin"  # held open: the engine never sees the end of its input
engine_ms=()
for round in $(seq "$ROUNDS"); do
  seen_before="$(count_lines observer 'DISCOVERY resolved peer_id=')"
  : >"$HARNESS_DIR/adv.out"
  t0="$(now_ms)"
  DBUS_SYSTEM_BUS_ADDRESS="$(bus_of A)" ip netns exec "$NS_A" "$DEVTOOL" mdns run "$HARNESS_DIR/adv.data" \
    --port 7001 --name Adv <"$HARNESS_DIR/adv.stdin" >"$HARNESS_DIR/adv.out" 2>&1 &
  pid=$!
  until [[ "$(count_lines observer 'DISCOVERY resolved peer_id=')" -gt "$seen_before" ]]; do sleep 0.005; done
  t1="$(grep 'DISCOVERY resolved peer_id=' "$HARNESS_DIR/observer.out" | tail -1 | sed -n 's/^#[0-9]* t=\([0-9]*\) .*/\1/p')"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  engine_ms+=("$((t1 - t0))")
  echo "engine round $round: $((t1 - t0)) ms"
  # The goodbye reaches B (its route goes) before the next round.
  until [[ "$(count_lines observer 'DISCOVERY removed instance=Adv-')" -ge "$round" ]]; do sleep 0.05; done
done

mkfifo "$HARNESS_DIR/browse.fifo"
DBUS_SYSTEM_BUS_ADDRESS="$(bus_of B)" ip netns exec "$NS_B" stdbuf -oL avahi-browse -rp _pelvtool._tcp \
  >"$HARNESS_DIR/browse.fifo" 2>/dev/null &
HARNESS_PIDS+=("$!")
while IFS= read -r line; do echo "$(now_ms) $line"; done <"$HARNESS_DIR/browse.fifo" >"$HARNESS_DIR/browse.out" &
HARNESS_PIDS+=("$!")
sleep 1
tool_ms=()
for round in $(seq "$ROUNDS"); do
  t0="$(now_ms)"
  spawn_in_ns A avahi-publish-service "Round$round" _pelvtool._tcp 7001 v=1
  pid=$SPAWNED
  until grep -q ";Round$round;_pelvtool._tcp;local;.*;7001;" "$HARNESS_DIR/browse.out"; do sleep 0.005; done
  t1="$(grep ";Round$round;_pelvtool._tcp;local;.*;7001;" "$HARNESS_DIR/browse.out" | head -1 | cut -d' ' -f1)"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  tool_ms+=("$((t1 - t0))")
  echo "avahi tools round $round: $((t1 - t0)) ms"
  sleep 2
done

engine_median="$(printf '%s\n' "${engine_ms[@]}" | median)"
tool_median="$(printf '%s\n' "${tool_ms[@]}" | median)"
echo "median: engine ${engine_median} ms, avahi tools ${tool_median} ms, ratio $(awk "BEGIN {printf \"%.2f\", $engine_median / $tool_median}")"
