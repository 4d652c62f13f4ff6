#!/usr/bin/env bash
# The user's controls between two `pelvane-devtool run` engines: a send to this engine's own
# address is refused; a text offer shows its preview only once the sender is verified; pause
# and resume; a cancel by the sender (the receiver records "transfer.peer_cancelled") and by the
# receiver (its part files go); reject then retry; a resume that takes over from a receive
# whose sender vanished silently; block (the trust file records it). The namespace's loopback
# is rate-limited so that controls land mid-transfer.
set -euo pipefail
DEVTOOL="$1"
NS="pvcontrol$$"
ADDR=10.218.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"
rate_limit_loopback
start_pair
for name in one two three four; do head -c $((48 * MIB + 1)) /dev/urandom > "$WORK/src/$name.bin"; done
printf 'hello there' > "$WORK/src/note.txt"
printf 'small' > "$WORK/src/small.txt"
ask a "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'

A=a  # the sending engine (restarted once)
sent_id() { sed -n 's/^ok send[a-z-]* transfer_id=\([^ ]*\).*/\1/p' "$WORK/$A.out" | tail -1; }
# Sends, waits for the offer line on b (matching the pattern) and prints the offer id.
offer() {  # send command, offer line pattern
  local before; before="$(count b '^offer id=')"
  ask "$A" "$1" '^(ok|error) send'
  [[ "$(grep -E '^(ok|error) send' "$WORK/$A.out" | tail -1)" == ok* ]] || fail "'$1' refused"
  for _ in $(seq 300); do
    if [[ "$(count b '^offer id=')" -gt "$before" ]]; then
      local line; line="$(grep -E '^offer id=' "$WORK/b.out" | tail -1)"
      [[ "$line" =~ $2 ]] || fail "offer line '$line' does not match /$2/"
      sed -n 's/^offer id=\([^ ]*\).*/\1/p' <<< "$line"
      return 0
    fi
    sleep 0.1
  done
  fail "no offer for '$1'"
}

# A device listed at this engine's own listener address is this engine: no send to it starts.
MIRROR=0123456789abcdef0123456789abcdef
ask a "observe $MIRROR $ADDR:$(ready_field a listener_port) name=mirror ttl=300" '^ok observe$'
ask a "send $MIRROR $WORK/src/small.txt" '^(ok|error) send'
grep -q '^error send code=selfConnection$' "$WORK/a.out" || fail "a send to this engine's own address was accepted"
wait_line a "SEND rejected_self_route target_id=$MIRROR" >/dev/null

# A text from a sender this device has not verified is offered without its preview; once the
# first offer was accepted the sender is verified and the next one shows it.
OFFER="$(offer "send-text $B_ID $WORK/src/note.txt" ' text=true .* preview=-$')"
ask b "decide $OFFER accept" '^ok decide'
wait_line b "^transfer id=$OFFER direction=receive status=Completed " >/dev/null
OFFER="$(offer "send-text $B_ID $WORK/src/note.txt" ' text=true .* preview=hello there$')"
ask b "decide $OFFER accept" '^ok decide'
wait_line b "^transfer id=$OFFER direction=receive status=Completed " >/dev/null

# Pause and resume mid-transfer; the file still arrives identical.
OFFER="$(offer "send $B_ID $WORK/src/one.bin" ' files=1 ')"
SEND="$(sent_id)"
ask b "decide $OFFER accept" '^ok decide'
wait_part one.bin 8
ask a "control $SEND pause" '^ok control'
wait_line a "^transfer id=$SEND direction=send status=Paused " >/dev/null
ask a "control $SEND resume" '^ok control'
wait_line a "^transfer id=$SEND direction=send status=Completed " >/dev/null
wait_line b "^transfer id=$OFFER direction=receive status=Completed " >/dev/null
cmp "$WORK/src/one.bin" "$WORK/b-recv/one.bin" || fail "one.bin differs after pause and resume"

# The sender cancels: the receiver ends the transfer with the peer's cancel.
OFFER="$(offer "send $B_ID $WORK/src/two.bin" ' files=1 ')"
SEND="$(sent_id)"
ask b "decide $OFFER accept" '^ok decide'
wait_part two.bin 8
ask a "control $SEND cancel" '^ok control'
wait_line a "^transfer id=$SEND direction=send status=Cancelled " >/dev/null
wait_line b "^transfer id=$OFFER direction=receive status=Failed .* code=transfer.peer_cancelled " >/dev/null

# The receiver cancels: its part file is removed.
OFFER="$(offer "send $B_ID $WORK/src/three.bin" ' files=1 ')"
SEND="$(sent_id)"
ask b "decide $OFFER accept" '^ok decide'
wait_part three.bin 8
ask b "control $OFFER cancel" '^ok control'
wait_line b "^transfer id=$OFFER direction=receive status=Cancelled " >/dev/null
wait_line a "^transfer id=$SEND direction=send status=Failed " >/dev/null
[[ ! -e "$WORK/b-recv/.three.bin.part" && ! -e "$WORK/b-recv/three.bin" ]] || fail "the cancelled receive left its file"

# Rejected, then retried from the kept sources, then accepted.
OFFER="$(offer "send $B_ID $WORK/src/small.txt" ' files=1 bytes=5 ')"
SEND="$(sent_id)"
ask b "decide $OFFER reject" '^ok decide'
wait_line a "^transfer id=$SEND direction=send status=Failed .* code=transfer.offer_rejected " >/dev/null
before="$(count b '^offer id=')"
ask a "retry $SEND" '^ok retry'
for _ in $(seq 300); do [[ "$(count b '^offer id=')" -gt "$before" ]] && break; sleep 0.1; done
OFFER="$(grep -E '^offer id=' "$WORK/b.out" | tail -1 | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER accept" '^ok decide'
wait_line a "^transfer id=$SEND direction=send status=Completed " >/dev/null
cmp "$WORK/src/small.txt" "$WORK/b-recv/small.txt" || fail "small.txt differs after the retry"

# A sender that vanishes without a word (its FIN and RST never arrive): the receiver's session
# would wait for the rest until its read limit (two minutes). The resume after the sender's
# restart ends that session at once and takes over its part file.
OFFER="$(offer "send $B_ID $WORK/src/four.bin" ' files=1 ')"
ask b "decide $OFFER accept" '^ok decide'
wait_part four.bin 8
ip netns exec "$NS" nft add table inet silent
ip netns exec "$NS" nft add chain inet silent out '{ type filter hook output priority 0; }'
ip netns exec "$NS" nft add rule inet silent out tcp dport "$B_PORT" 'tcp flags & (fin | rst) != 0' drop
kill -9 "${PID[a]}"; wait "${PID[a]}" 2>/dev/null || true
exec {IN[a]}>&-
start a2 "Alice Laptop" a
wait_line a2 '^ready ' >/dev/null
ask a2 "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
wait_line a2 '^transfer id=recovered-[0-9a-f]{32} direction=send status=Completed ' >/dev/null
wait_line b "^transfer id=$OFFER direction=receive status=Completed " >/dev/null
cmp "$WORK/src/four.bin" "$WORK/b-recv/four.bin" || fail "four.bin differs after the takeover"
ip netns exec "$NS" nft delete table inet silent
A=a2

# Blocked: the sender's send fails and the receiver's trust file records the block.
OFFER="$(offer "send $B_ID $WORK/src/small.txt" ' files=1 ')"
SENDER="$(grep -E "^offer id=$OFFER " "$WORK/b.out" | sed -n 's/.* sender_id=\([0-9a-f]*\) .*/\1/p')"
SEND="$(sent_id)"
ask b "decide $OFFER block" '^ok decide'
wait_line "$A" "^transfer id=$SEND direction=send status=Failed " >/dev/null
grep -q "^blocked $SENDER " "$WORK/b/peer.trust" || fail "the block is not in the trust file"

say a2 quit; say b quit
wait "${PID[a2]}" || fail "the sender exited with $?"
wait "${PID[b]}" || fail "the receiver exited with $?"
PIDS=()
echo "run control: all checks passed"
