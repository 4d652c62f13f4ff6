#!/usr/bin/env bash
# The receiving disk fills up during a transfer: the receive root is a size-limited tmpfs, and once
# the offer has passed its free-space check the test takes all but a few MiB of it. The transfer
# fails with the disk-full code, a file received before stays intact, and after the space is
# freed a retry completes.
set -euo pipefail
DEVTOOL="$1"
NS="pvdisk$$"
ADDR=10.218.0.1
if [[ $(id -u) != 0 ]]; then
  [[ "${CI:-}" == "true" ]] && { echo "FAIL: mounting a size-limited tmpfs needs root"; exit 1; }
  echo "SKIP: mounting a size-limited tmpfs needs root"; exit 77
fi
source "$(dirname "$0")/faults_lib.sh"
command -v sqlite3 >/dev/null || skip "sqlite3 is missing (scripts/setup installs it)"
source "$(dirname "$0")/../../engine/testing/output_checks.sh"

# An offer needs 1 GiB free beyond its size; the disk has 32 MiB more than that.
MIB=$((1024 * 1024))
DISK="$WORK/b-recv"
mkdir -p "$DISK"
mount -t tmpfs -o size=$((1024 + 32))m pvdisk "$DISK" || skip "cannot mount a tmpfs"
trap 'umount "$DISK" 2>/dev/null || true; cleanup' EXIT

mkdir -p "$WORK/src"
head -c $((3 * MIB + 5)) /dev/urandom > "$WORK/src/kept.bin"
head -c $((20 * MIB + 3)) /dev/urandom > "$WORK/src/large.bin"

start_engine a "Alice Laptop"; start_engine b "Bob Desk"
await_ready a && await_ready b || fail "the engines did not start"
B_ID="$(ready_field b local_device_id)"; B_PORT="$(ready_field b listener_port)"
ask a "observe $B_ID $ADDR:$B_PORT name=bob" '^ok observe$'

# ---- a file arrives while there is room ----
ask a "send $B_ID $WORK/src/kept.bin" '^ok send'
ask b "decide $(await_offer b 1) accept" '^ok decide'
wait_line b "^transfer id=.* direction=receive status=Completed " >/dev/null
cmp "$WORK/src/kept.bin" "$DISK/kept.bin" || fail "the first file differs"

# ---- the disk fills between the offer and the first byte ----
ask a "send $B_ID $WORK/src/large.bin" '^ok send'
SEND_ID="$(grep '^ok send transfer_id=' "$WORK/a.out" | tail -1 | field transfer_id)"
OFFER="$(await_offer b 2)"
FREE=$(( $(stat -f -c '%a * %S' "$DISK") ))
fallocate -l $((FREE - 4 * MIB)) "$DISK/.filler" || skip "cannot preallocate on the tmpfs"
ask b "decide $OFFER accept" '^ok decide'
LINE="$(wait_line b '^transfer id=.* direction=receive status=Failed ')"
[[ "$(field code <<<"$LINE")" == file.disk_full ]] || fail "receiver: $LINE"
wait_line a "^transfer id=$SEND_ID direction=send status=Failed .* code=file.disk_full " >/dev/null
cmp "$WORK/src/kept.bin" "$DISK/kept.bin" || fail "the committed file was damaged"
[[ ! -e "$DISK/large.bin" ]] || fail "a final file exists after the failure"

# ---- space freed: the retry completes ----
rm "$DISK/.filler"
ask a "retry $SEND_ID" '^(ok|error) retry'
has a '^ok retry'
# A retry that comes as a new offer is accepted; one that resumes needs no decision.
ACCEPTED=0
for _ in $(seq 300); do
  grep -Eq "^transfer id=.* direction=receive status=Completed .* total=$((20 * MIB + 3)) " "$WORK/b.out" && break
  OFFER="$(sed -n 's/^offer id=\([^ ]*\) .*/\1/p' "$WORK/b.out" | sed -n 3p)"
  if ((!ACCEPTED)) && [[ -n "$OFFER" ]]; then say b "decide $OFFER accept"; ACCEPTED=1; fi
  sleep 0.1
done
wait_line b "^transfer id=.* direction=receive status=Completed .* total=$((20 * MIB + 3)) " >/dev/null
cmp "$WORK/src/large.bin" "$DISK/large.bin" || fail "the retried file differs"
cmp "$WORK/src/kept.bin" "$DISK/kept.bin" || fail "the committed file was damaged"
FAULTS_FOUND="$(check_received "$DISK" "$(tree_sums "$WORK/src")" "$WORK/b/pelvane.sqlite3")"
[[ -z "$FAULTS_FOUND" ]] || fail "$FAULTS_FOUND"
quit_engine a || fail "sender exited with $?"
quit_engine b || fail "receiver exited with $?"
integrity_ok "$WORK/b/pelvane.sqlite3" || fail "integrity_check of the receiver's database"
echo "disk full: all checks passed"
