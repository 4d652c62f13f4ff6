#!/usr/bin/env bash
# Two `pelvane-devtool run` engines in a network namespace with loopback and a private address
# (observations of loopback addresses are refused): each learns of the other through `observe`
# and lists it; the answers and unprompted lines are those a shell test reads.
set -euo pipefail
DEVTOOL="$1"
NS="pvrun$$"
ADDR=10.215.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"

start_pair
A_ID="$(ready_field a local_device_id)"; B_ID="$(ready_field b local_device_id)"
B_PORT="$(ready_field b listener_port)"
grep -q "^ready local_device_id=$A_ID listener_port=[0-9]* display_name=Alice Laptop$" "$WORK/a.out" || fail "ready line"
wait_line a "^log .* ENGINE ready local_id=$A_ID" >/dev/null

# Before any observation the list is empty and discovery is ready.
ask a snapshot '^end$'
grep -q "^snapshot revision=[0-9]* listener_port=$(ready_field a listener_port) discovery_status=ready$" "$WORK/a.out" \
  || fail "first snapshot"
[[ "$(count a '^device ')" == 0 ]] || fail "devices before any observation"

# B's private address is listed; its loopback address is dropped; the same data twice logs once.
ask a "observe $B_ID 127.0.0.1:$B_PORT,$ADDR:$B_PORT name=bob" '^ok observe$'
wait_line a "^log .* DISCOVERY resolved peer_id=$B_ID candidates=$ADDR:$B_PORT$" >/dev/null
ask a "observe $B_ID $ADDR:$B_PORT name=bob" '^ok observe$'
ask a snapshot '^end$'
[[ "$(count a "DISCOVERY resolved peer_id=$B_ID")" == 1 ]] || fail "an unchanged observation was logged again"
grep -q "^device id=$B_ID reachable=true trusted=false device_id=- name=bob$" "$WORK/a.out" || fail "B not listed"
# The engine's own observation is dropped without a word.
ask a "observe $A_ID $ADDR:$(ready_field a listener_port) name=self" '^ok observe$'
ask a snapshot '^end$'
[[ "$(count a "^device id=$A_ID")" == 0 ]] || fail "A listed itself"

# A renamed instance with the relay capability updates the entry; B sees A the same way.
ask a "observe $B_ID $ADDR:$B_PORT name=bobby caps=tls,blake3,files-v1,platform-linux,relay-v1" '^ok observe$'
ask a snapshot '^end$'
grep -q "^device id=$B_ID reachable=true trusted=false device_id=- name=bobby$" "$WORK/a.out" || fail "B not updated"
ask b "observe $A_ID $ADDR:$(ready_field a listener_port) name=alice ttl=300" '^ok observe$'
ask b snapshot '^end$'
grep -q "^device id=$A_ID reachable=true trusted=false device_id=- name=alice$" "$WORK/b.out" || fail "A not listed on B"

# Quitting ends both with status 0.
say a quit; say b quit
for pid in "${PIDS[@]}"; do wait "$pid" || fail "an engine exited with $?"; done
PIDS=()
echo "run netns: all checks passed"
