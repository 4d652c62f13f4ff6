#!/usr/bin/env bash
# A transfer that a cancel ended leaves no part file on the receiver, whichever side cancelled and
# across restarts, and the receiver holds none of them open (their disk space is back): the
# sender's cancel mid-transfer; the cancel of a sender that was lost and restarted (the receive
# keeps its part file while it waits, then the cancel comes over a new connection); part files an
# earlier run left beside receives that cancels ended, removed when the receiver starts again;
# the receiver's own cancel. The namespace's loopback is rate-limited so that each cancel lands
# mid-transfer.
set -euo pipefail
DEVTOOL="$1"
NS="pvparts$$"
ADDR=10.218.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"
rate_limit_loopback 50mbit
start_pair
for name in one two three; do head -c $((6 * 4 * MIB)) /dev/urandom > "$WORK/src/$name.bin"; done
ask a "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'

A=a  # the sending engine and the receiving one, each restarted once
B=b
sent_id() { sed -n 's/^ok send transfer_id=\([^ ]*\).*/\1/p' "$WORK/$A.out" | tail -1; }
# Sends a file and prints the id of the offer it makes on the receiver.
offer() {  # file
  local before; before="$(count "$B" '^offer id=')"
  ask "$A" "send $B_ID $1" '^(ok|error) send'
  [[ "$(grep -E '^(ok|error) send' "$WORK/$A.out" | tail -1)" == ok* ]] || fail "the send of $1 was refused"
  for _ in $(seq 300); do
    if [[ "$(count "$B" '^offer id=')" -gt "$before" ]]; then
      grep -E '^offer id=' "$WORK/$B.out" | tail -1 | sed -n 's/^offer id=\([^ ]*\).*/\1/p'
      return 0
    fi
    sleep 0.1
  done
  fail "no offer for $1"
}
part_bytes() { find "$WORK/b-recv" -name '*.part' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
# Waits until no part file of NAME is left and the receiver holds no removed one open.
wait_no_part() {  # name
  for _ in $(seq 200); do
    if [[ ! -e "$WORK/b-recv/.$1.part" && ! -e "$WORK/b-recv/$1.part" ]] &&
      ! ls -l "/proc/${PID[$B]}/fd" 2>/dev/null | grep -q "$1\.part (deleted)"; then
      return 0
    fi
    sleep 0.05
  done
  fail "the cancelled receive of $1 left $(part_bytes) bytes of part files"
}

# The sender cancels mid-transfer.
OFFER="$(offer "$WORK/src/one.bin")"
SEND="$(sent_id)"
ask b "decide $OFFER accept" '^ok decide'
wait_part one.bin 4
ask a "control $SEND cancel" '^ok control'
wait_line a "^transfer id=$SEND direction=send status=Cancelled " >/dev/null
wait_line b "^transfer id=$OFFER direction=receive status=Failed .* code=transfer.peer_cancelled " >/dev/null
wait_no_part one.bin

# The sender is lost mid-transfer: the receive waits for it and keeps its part file. Restarted,
# the sender cancels; the cancel reaches the receiver once the sender finds it again.
OFFER="$(offer "$WORK/src/two.bin")"
ask b "decide $OFFER accept" '^ok decide'
wait_part two.bin 4
kill -9 "${PID[a]}"; wait "${PID[a]}" 2>/dev/null || true
exec {IN[a]}>&-
wait_line b "^transfer id=$OFFER direction=receive status=Retrying " >/dev/null
[[ -f "$WORK/b-recv/.two.bin.part" ]] || fail "the receive waiting for its sender lost its part file"
start a2 "Alice Laptop" a
A=a2
RESTORED="$(wait_line a2 '^transfer id=recovered-[0-9a-f]{32} direction=send status=Retrying ' |
  sed -n 's/^transfer id=\([^ ]*\).*/\1/p')"
ask a2 "control $RESTORED cancel" '^ok control'
ask a2 "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
wait_line b "^transfer id=$OFFER direction=receive status=Failed .* code=transfer.peer_cancelled " >/dev/null
wait_no_part two.bin

# Part files that an earlier run left beside the receives those cancels ended go when the
# receiver starts again; a part file no stored receive names stays.
say b quit
wait "${PID[b]}" || fail "the receiver exited with $?"
exec {IN[b]}>&-
for name in one two; do head -c $((3 * MIB)) /dev/urandom > "$WORK/b-recv/.$name.bin.part"; done
head -c 1000 /dev/urandom > "$WORK/b-recv/.unrelated.bin.part"
start b2 "Bob Desk" b
B=b2
wait_line b2 '^ready ' >/dev/null
for name in one two; do [[ ! -e "$WORK/b-recv/.$name.bin.part" ]] || fail "the restart kept the part file of $name.bin"; done
[[ -f "$WORK/b-recv/.unrelated.bin.part" ]] || fail "the restart removed a part file no receive names"
rm "$WORK/b-recv/.unrelated.bin.part"
B_PORT="$(ready_field b2 listener_port)"
ask a2 "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'

# The receiver cancels mid-transfer.
OFFER="$(offer "$WORK/src/three.bin")"
SEND="$(sent_id)"
ask b2 "decide $OFFER accept" '^ok decide'
wait_part three.bin 4
ask b2 "control $OFFER cancel" '^ok control'
wait_line b2 "^transfer id=$OFFER direction=receive status=Cancelled " >/dev/null
wait_line a2 "^transfer id=$SEND direction=send status=Failed " >/dev/null
wait_no_part three.bin
[[ "$(part_bytes)" == 0 ]] || fail "$(part_bytes) bytes of part files are left"
for name in one two three; do [[ ! -e "$WORK/b-recv/$name.bin" ]] || fail "the cancelled $name.bin was received"; done

say a2 quit; say b2 quit
wait "${PID[a2]}" || fail "the sender exited with $?"
wait "${PID[b2]}" || fail "the receiver exited with $?"
PIDS=()
echo "run cancel parts: all checks passed"
