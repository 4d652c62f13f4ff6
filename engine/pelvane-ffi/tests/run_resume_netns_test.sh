#!/usr/bin/env bash
# `kill -9` mid-transfer between two `pelvane-devtool run` engines: first of the receiver, then
# of the sender. After the restart the transfer resumes under its "recovered-" id, only the
# bytes the receiver had not checkpointed travel again, and the file arrives identical.
# Also: a restored send held failed resumes on the user's retry, and one cancelled while it
# waits is cancelled at the receiver over a fresh connection. The namespace's loopback is
# rate-limited so that a kill lands mid-transfer.
set -euo pipefail
DEVTOOL="$1"
NS="pvresume$$"
ADDR=10.217.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"
rate_limit_loopback
start_pair
head -c $((64 * MIB + 3)) /dev/urandom > "$WORK/src/one.bin"
head -c $((64 * MIB + 5)) /dev/urandom > "$WORK/src/two.bin"
head -c $((64 * MIB + 7)) /dev/urandom > "$WORK/src/three.bin"
head -c $((64 * MIB + 9)) /dev/urandom > "$WORK/src/four.bin"

kill_engine() {  # name
  kill -9 "${PID[$1]}"
  wait "${PID[$1]}" 2>/dev/null || true
  exec {IN[$1]}>&-
}
# The bytes of the resumed payload stage (its timing line) must be exactly those the receiver
# did not hold when the transfer resumed (the Transferring line of the resumed task).
check_resend() {  # engine, resumed task id, timing line prefix, size
  local held sent
  held="$(wait_line "$1" "^transfer id=$2 direction=[a-z]* status=Transferring " | sed -n 's/.* transferred=\([0-9]*\) .*/\1/p')"
  sent="$(wait_line "$3" "^log .* (SEND|RECV) timing transfer_id=[^ ]* payload_bytes=[1-9]" | tail -1 \
    | sed -n 's/.* payload_bytes=\([0-9]*\) .*/\1/p')"
  [[ "$held" -gt 0 && $((held % (4 * MIB))) == 0 ]] || fail "resumed with $held bytes held"
  [[ "$sent" == $(($4 - held)) ]] || fail "resent $sent bytes, $(($4 - held)) were missing"
  echo "$2: $held bytes held at the resume, $sent resent"
}

# Kills wait for 36 MiB in the part file: the sender may have 8 chunks (32 MiB) unacknowledged and
# acknowledgements follow checkpoints, so a ninth chunk means a checkpoint is stored.
CHECKPOINTED=36

# 1. The receiver dies mid-transfer; its restart finds the transfer recovered, and the
#    sender's reconnect loop delivers the rest.
ask a "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
ask a "send $B_ID $WORK/src/one.bin" '^ok send transfer_id='
OFFER="$(wait_line b '^offer id=' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER accept" '^ok decide'
wait_part one.bin $CHECKPOINTED
kill_engine b
start b2 "Bob Desk" b
wait_line b2 '^ready ' >/dev/null
[[ "$(ready_field b2 listener_port)" == "$B_PORT" ]] || fail "the restarted receiver moved its port"
RECOVERED="$(wait_line b2 '^transfer id=recovered-[0-9a-f]{32} direction=receive ' | sed -n 's/^transfer id=\([^ ]*\) .*/\1/p')"
wait_line b2 "^transfer id=$RECOVERED direction=receive status=Completed " >/dev/null
wait_line a '^transfer id=outgoing-[0-9]* direction=send status=Completed ' >/dev/null
cmp "$WORK/src/one.bin" "$WORK/b-recv/one.bin" || fail "one.bin differs"
check_resend b2 "$RECOVERED" b2 $((64 * MIB + 3))

# 2. The sender dies mid-transfer; restarted, it resumes the stored send once its peer is known
#    again, under the recovered id, from where the receiver's checkpoints stand.
ask a "send $B_ID $WORK/src/two.bin" '^ok send transfer_id='
OFFER="$(wait_line b2 '^offer id=' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b2 "decide $OFFER accept" '^ok decide'
wait_part two.bin $CHECKPOINTED
kill_engine a
wait_line b2 "^transfer id=$OFFER direction=receive status=Retrying .*code=transport\." >/dev/null
start a2 "Alice Laptop" a
wait_line a2 '^ready ' >/dev/null
SENDING="$(wait_line a2 '^transfer id=recovered-[0-9a-f]{32} direction=send status=Retrying ' \
  | sed -n 's/^transfer id=\([^ ]*\) .*/\1/p')"
ask a2 "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
wait_line a2 "^transfer id=$SENDING direction=send status=Completed " >/dev/null
wait_line b2 "^transfer id=$OFFER direction=receive status=Completed " >/dev/null
cmp "$WORK/src/two.bin" "$WORK/b-recv/two.bin" || fail "two.bin differs"
check_resend a2 "$SENDING" a2 $((64 * MIB + 5))

# 3. A send whose source was gone at the restart is held failed; once the source is back, the
#    user's retry resumes it.
ask a2 "send $B_ID $WORK/src/three.bin" '^ok send transfer_id='
OFFER="$(wait_line b2 '^offer id=.* bytes=67108871 ' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b2 "decide $OFFER accept" '^ok decide'
wait_part three.bin $CHECKPOINTED
kill_engine a2
mv "$WORK/src/three.bin" "$WORK/src/three.away"
start a3 "Alice Laptop" a
HELD="$(wait_line a3 '^transfer id=recovered-[0-9a-f]{32} direction=send status=Failed ' \
  | sed -n 's/^transfer id=\([^ ]*\) .*/\1/p')"
wait_line a3 "RECOVERY task=$HELD disposition=Failed code=recovery.source_unavailable" >/dev/null
ask a3 "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
mv "$WORK/src/three.away" "$WORK/src/three.bin"
ask a3 "retry $HELD" '^ok retry'
wait_line a3 "CONTROL retry transfer_id=$HELD source=restored ok=true" >/dev/null
wait_line a3 "^transfer id=$HELD direction=send status=Completed " >/dev/null
cmp "$WORK/src/three.bin" "$WORK/b-recv/three.bin" || fail "three.bin differs"
check_resend a3 "$HELD" a3 $((64 * MIB + 7))

# 4. A send cancelled while it still waits at the restart is cancelled at the receiver too,
#    over a fresh connection once the peer is known.
ask a3 "send $B_ID $WORK/src/four.bin" '^ok send transfer_id='
OFFER="$(wait_line b2 '^offer id=.* bytes=67108873 ' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b2 "decide $OFFER accept" '^ok decide'
wait_part four.bin $CHECKPOINTED
kill_engine a3
# Bob was saved as a paired device, whose probe would give the restored send its route at once;
# forgetting him keeps the send waiting until the test observes him.
sqlite3 "$WORK/a/pelvane.sqlite3" "DELETE FROM manual_devices;"
start a4 "Alice Laptop" a
WAITING="$(wait_line a4 '^transfer id=recovered-[0-9a-f]{32} direction=send status=Retrying ' \
  | sed -n 's/^transfer id=\([^ ]*\) .*/\1/p')"
ask a4 "control $WAITING cancel" '^ok control'
ask a4 "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
wait_line a4 "SEND cancel_notice_reconnect transfer_id=$WAITING reason=restored delivered=true " >/dev/null
wait_line b2 "^transfer id=$OFFER direction=receive status=Failed .* code=transfer.peer_cancelled " >/dev/null
[[ "$(count a4 "SEND timing transfer_id=$WAITING")" == 0 ]] || fail "the cancelled send was resumed"

say a4 quit; say b2 quit
wait "${PID[a4]}" || fail "the sender exited with $?"
wait "${PID[b2]}" || fail "the receiver exited with $?"
PIDS=()
echo "run resume: all checks passed"
