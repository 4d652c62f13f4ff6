#!/usr/bin/env bash
# Two `pelvane-devtool run` engines in a network namespace transfer folders end to end: the
# receiver accepts and gets identical files, each folder offered and recorded as one item; a
# rejected send fails with the receiver's code.
set -euo pipefail
DEVTOOL="$1"
NS="pvxfer$$"
ADDR=10.216.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"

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
# One folder is one item, however many entries it has.
grep -q "^offer id=$OFFER sender_id=[0-9a-f]\{64\} files=1 bytes=$((9 * 1024 * 1024 + 1 + 517 * 210)) " "$WORK/b.out" \
  || fail "offer line"
ask b "decide $OFFER accept" '^ok decide'
wait_line b '^transfer id=.* direction=receive status=Completed ' >/dev/null
wait_line a '^transfer id=.* direction=send status=Completed ' >/dev/null
diff -r "$SRC" "$WORK/b-recv/Docs" || fail "received folder differs"
[[ -z "$(find "$WORK/b-recv" -name '*.part')" ]] || fail "part files left"

# A folder of 201 files in 2 sub-folders (204 entries) is offered, prompted and recorded on both
# sides as the one item it is.
mkdir -p "$WORK/src/folder200/one" "$WORK/src/folder200/two"
for i in $(seq 100); do echo "$i" > "$WORK/src/folder200/one/f$i.txt"; echo "$i" > "$WORK/src/folder200/two/f$i.txt"; done
echo top > "$WORK/src/folder200/top.txt"
ask a "send $B_ID $WORK/src/folder200" '^(ok|error) send'
for _ in $(seq 300); do [[ "$(count b '^offer id=')" -ge 2 ]] && break; sleep 0.1; done
OFFER3="$(grep '^offer id=' "$WORK/b.out" | sed -n '2s/^offer id=\([^ ]*\).*/\1/p')"
[[ -n "$OFFER3" ]] || fail "folder200 was never offered"
grep -q "^offer id=$OFFER3 .* files=1 " "$WORK/b.out" || fail "folder200 was offered as $(grep "^offer id=$OFFER3 " "$WORK/b.out")"
ask b "decide $OFFER3 accept" '^ok decide'
wait_line b "^transfer id=$OFFER3 direction=receive status=Completed " >/dev/null
for _ in $(seq 300); do [[ "$(count a ' direction=send status=Completed ')" -ge 2 ]] && break; sleep 0.1; done
diff -r "$WORK/src/folder200" "$WORK/b-recv/folder200" || fail "received folder200 differs"
for side in a b; do
  ask $side transfers '^transfers '
  grep '^transfers ' "$WORK/$side.out" | tail -1 | grep -q '"path":"folder200","item_count":1,' \
    || fail "$side records folder200 as: $(grep '^transfers ' "$WORK/$side.out" | tail -1)"
done

# A rejected offer ends the send as failed with the receiver's answer.
ask a "send $B_ID $SRC/big.bin" '^(ok|error) send'
OFFER2="$(wait_line b "^offer id=[^ ]* .* files=1 bytes=$((9 * 1024 * 1024 + 1)) " | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER2 reject" '^ok decide'
wait_line a '^transfer id=.* direction=send status=Failed .* code=transfer.offer_rejected' >/dev/null

say a quit; say b quit
for pid in "${PIDS[@]}"; do wait "$pid" || fail "an engine exited with $?"; done
PIDS=()
echo "run transfer: all checks passed"
