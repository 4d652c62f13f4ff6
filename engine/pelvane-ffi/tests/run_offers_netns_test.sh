#!/usr/bin/env bash
# Offers that wait for the user, between two `pelvane-devtool run` engines. An offer its sender
# withdraws leaves the receiver's snapshot within 2 s and can no longer be accepted. A sender
# queues 30 offers (8 wait at the receiver at once): blocking it on the first refuses every one
# that waits, none prompts afterwards, a late accept of one is refused, nothing is written and
# the block stays in the trust file.
set -euo pipefail
DEVTOOL="$1"
NS="pvoffers$$"
ADDR=10.218.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"
start_pair
ask a "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'

sent_ids() { sed -n 's/^ok send transfer_id=\([^ ]*\).*/\1/p' "$WORK/a.out"; }
offer_ids() { sed -n 's/^offer id=\([^ ]*\).*/\1/p' "$WORK/b.out"; }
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

# Thirty offers of one sender; at most 8 wait at the receiver at once, the rest on the sender.
for i in $(seq -w 1 30); do printf 'queued %s' "$i" > "$WORK/src/q$i.txt"; done
listed="$(offer_ids | wc -l)"
for i in $(seq -w 1 30); do ask a "send $B_ID $WORK/src/q$i.txt" '^(ok|error) send'; done
mapfile -t QUEUED < <(sent_ids | tail -30)
[[ ${#QUEUED[@]} == 30 ]] || fail "not every send started"
for _ in $(seq 300); do (($(offer_ids | wc -l) >= listed + 8)) && break; sleep 0.1; done
(($(offer_ids | wc -l) >= listed + 8)) || fail "8 offers never waited at once"
FIRST="$(offer_ids | sed -n "$((listed + 1))p")"
SECOND="$(offer_ids | sed -n "$((listed + 2))p")"
SENDER="$(grep -E "^offer id=$FIRST " "$WORK/b.out" | sed -n 's/.* sender_id=\([0-9a-f]*\) .*/\1/p')"

ask b "decide $FIRST block" '^(ok|error) decide'
grep -q "^ok decide transfer_id=$FIRST$" "$WORK/b.out" || fail "the block was refused"
blocked_at="$(wc -l < "$WORK/b.out")"
left="$(snapshot_of_b | grep -c '^offer id=' || true)"
echo "prompts left after the block: $left"
[[ "$left" == 0 ]] || fail "$left offers of the blocked device still wait"
ask b "decide $SECOND accept" '^(ok|error) decide'
[[ "$(grep -E '^(ok|error) decide' "$WORK/b.out" | tail -1)" == "error decide code=offerUnavailable" ]] \
  || fail "an offer of the blocked device was accepted"

# Every queued send ends; none of them prompts again or writes anything.
for id in "${QUEUED[@]}"; do wait_line a "^transfer id=$id direction=send status=Failed " >/dev/null; done
refused="$(grep -Ec '^transfer id=[^ ]+ direction=send status=Failed .* code=identity.device_blocked ' "$WORK/a.out" || true)"
((refused >= 8)) || fail "only $refused sends were refused as blocked"
left="$(snapshot_of_b | grep -c '^offer id=' || true)"
[[ "$left" == 0 ]] || fail "$left offers wait after the queue ended"
prompted="$(tail -n +"$((blocked_at + 1))" "$WORK/b.out" | grep -c '^offer id=' || true)"
[[ "$prompted" == 0 ]] || fail "$prompted offers of the blocked device were prompted after the block"
written="$(find "$WORK/b-recv" -name 'q*.txt' | wc -l)"
echo "files written after the block: $written"
[[ "$written" == 0 ]] || fail "$written files of the blocked device were written"
grep -q "^blocked $SENDER" "$WORK/b/peer.trust" || fail "the block is not in the trust file"

say a quit; say b quit
wait "${PID[a]}" || fail "the sender exited with $?"
wait "${PID[b]}" || fail "the receiver exited with $?"
PIDS=()
echo "run offers: all checks passed"
