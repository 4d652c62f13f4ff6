#!/usr/bin/env bash
# Offers that wait for the user, between two `pelvane-devtool run` engines. An offer its sender
# withdraws leaves the receiver's snapshot within 2 s and can no longer be accepted.
set -euo pipefail
DEVTOOL="$1"
NS="pvoffers$$"
ADDR=10.218.0.1
source "$(dirname "$0")/run_harness.sh"
start_pair
ask a "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'

sent_ids() { sed -n 's/^ok send transfer_id=\([^ ]*\).*/\1/p' "$WORK/a.out"; }
# b's answer to a `snapshot` command: the lines from its head to its end.
snapshot_of_b() {
  local before; before="$(count b '^end$')"
  say b snapshot
  for _ in $(seq 500); do
    [[ "$(count b '^end$')" -gt "$before" ]] && break
    sleep 0.02
  done
  awk '/^snapshot revision=/ { block = "" } { block = block $0 "\n" } /^end$/ { last = block } END { printf "%s", last }' \
    "$WORK/b.out"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Withdrawn by its sender before the receiver decided.
printf 'withdrawn' > "$WORK/src/withdrawn.txt"
ask a "send $B_ID $WORK/src/withdrawn.txt" '^(ok|error) send'
SEND="$(sent_ids | tail -1)"
[[ -n "$SEND" ]] || fail "the send was refused"
OFFER="$(wait_line b '^offer id=' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask a "control $SEND cancel" '^(ok|error) control'
cancelled_at="$(now_ms)"
grep -q "^ok control transfer_id=$SEND$" "$WORK/a.out" || fail "the sender's cancel was refused"
while snapshot_of_b | grep -q "^offer id=$OFFER "; do
  (($(now_ms) - cancelled_at <= 2000)) || fail "the withdrawn offer $OFFER was still pending after 2 s"
  sleep 0.05
done
echo "the withdrawn offer left the receiver's snapshot after $(($(now_ms) - cancelled_at)) ms"
ask b "decide $OFFER accept" '^(ok|error) decide'
grep -q '^error decide code=offerUnavailable$' "$WORK/b.out" || fail "the withdrawn offer could still be accepted"
wait_line a "^transfer id=$SEND direction=send status=Cancelled " >/dev/null
wait_line a "SEND cancel_notice transfer_id=$SEND path=offer outcome=echoed" >/dev/null
[[ ! -e "$WORK/b-recv/withdrawn.txt" ]] || fail "the withdrawn offer was received"

say a quit; say b quit
wait "${PID[a]}" || fail "the sender exited with $?"
wait "${PID[b]}" || fail "the receiver exited with $?"
PIDS=()
echo "run offers: all checks passed"
