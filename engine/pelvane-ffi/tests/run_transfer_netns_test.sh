#!/usr/bin/env bash
# Two `pelvane-devtool run` engines in a network namespace transfer a folder end to end: the
# receiver accepts and gets identical files; a rejected send fails with the receiver's code.
set -euo pipefail
DEVTOOL="$1"
NS="pvxfer$$"
ADDR=10.216.0.1
source "$(dirname "$0")/run_harness.sh"

start_pair
B_ID="$(ready_field b local_device_id)"; B_PORT="$(ready_field b listener_port)"

# A folder (with a sub-folder: 24 entries) of small files, an empty file and one of 9 MiB + 1
# byte (three chunks).
SRC="$WORK/src/Docs"
mkdir -p "$SRC/sub"
for i in $(seq 20); do head -c $((i * 517)) /dev/urandom > "$SRC/sub/f$i.bin"; done
: > "$SRC/empty"
head -c $((9 * 1024 * 1024 + 1)) /dev/urandom > "$SRC/big.bin"

ask a "observe $B_ID $ADDR:$B_PORT name=bob" '^ok observe$'
ask a "send $B_ID $SRC" '^(ok|error) send'
grep -q '^ok send transfer_id=' "$WORK/a.out" || fail "send refused"
OFFER="$(wait_line b '^offer id=' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
grep -q "^offer id=$OFFER sender_id=[0-9a-f]\{64\} files=24 bytes=$((9 * 1024 * 1024 + 1 + 517 * 210)) " "$WORK/b.out" \
  || fail "offer line"
ask b "decide $OFFER accept" '^ok decide'
wait_line b '^transfer id=.* direction=receive status=Completed ' >/dev/null
wait_line a '^transfer id=.* direction=send status=Completed ' >/dev/null
diff -r "$SRC" "$WORK/b-recv/Docs" || fail "received folder differs"
[[ -z "$(find "$WORK/b-recv" -name '*.part')" ]] || fail "part files left"

# A rejected offer ends the send as failed with the receiver's answer.
ask a "send $B_ID $SRC/big.bin" '^(ok|error) send'
OFFER2="$(wait_line b "^offer id=[^ ]* .* files=1 " | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER2 reject" '^ok decide'
wait_line a '^transfer id=.* direction=send status=Failed .* code=transfer.offer_rejected' >/dev/null

say a quit; say b quit
for pid in "${PIDS[@]}"; do wait "$pid" || fail "an engine exited with $?"; done
PIDS=()
echo "run transfer: all checks passed"
