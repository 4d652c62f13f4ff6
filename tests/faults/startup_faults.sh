#!/usr/bin/env bash
# Start-up faults on a receiver killed in the middle of a transfer, so that its database holds a
# running receive and its folder part files:
# - the database locked by another process: start-up fails with its code and leaves the database,
#   its journal and the part files as they were; once the lock is gone the receive resumes;
# - the database damaged: it is moved aside, a fresh one is created, the sender's resume is
#   refused, and a retry (a new offer) completes. The old part files are no stored receive's any
#   more; they are left alone, and the retry leaves none of its own.
set -euo pipefail
DEVTOOL="$1"
NS="pvstart$$"
ADDR=10.219.0.1
source "$(dirname "$0")/faults_lib.sh"
command -v sqlite3 >/dev/null || skip "sqlite3 is missing (scripts/setup installs it)"
source "$(dirname "$0")/../../engine/testing/output_checks.sh"
LOCK_PID=""
trap '[[ -n "$LOCK_PID" ]] && kill "$LOCK_PID" 2>/dev/null; cleanup' EXIT

MIB=$((1024 * 1024))
mkdir -p "$WORK/src/docs"
head -c $((48 * MIB + 7)) /dev/urandom > "$WORK/src/docs/large.bin"
for i in $(seq 5); do head -c $((i * 1000)) /dev/urandom > "$WORK/src/docs/small$i"; done
SUMS="$(tree_sums "$WORK/src")"
DB="$WORK/b/pelvane.sqlite3"

# Sends the folder and kills the receiver once some bytes are on its disk.
send_and_kill_receiver() {
  ask a "send $B_ID $WORK/src/docs" '^ok send'
  ask b "decide $(await_offer b) accept" '^ok decide'
  for _ in $(seq 600); do
    (($(du -s -B1 "$WORK/b-recv" | cut -f1) >= 8 * MIB)) && break
    sleep 0.05
  done
  kill_engine b
  [[ -n "$(find "$WORK/b-recv" -name '*.part')" ]] || fail "no part file when the receiver was killed"
}
state_sums() { (cd "$WORK" && find b b-recv -type f -print0 | sort -z | xargs -0 b3sum); }

# A fast machine would finish the folder before the kill lands.
ip netns exec "$NS" tc qdisc add dev lo root tbf rate 200mbit burst 256kb latency 100ms \
  || skip "cannot rate-limit the namespace's loopback"
start_engine a "Alice Laptop"; start_engine b "Bob Desk"
await_ready a && await_ready b || fail "the engines did not start"
B_ID="$(ready_field b local_device_id)"; B_PORT="$(ready_field b listener_port)"
ask a "observe $B_ID $ADDR:$B_PORT name=bob" '^ok observe$'

# ---- locked by another process ----
send_and_kill_receiver
mkfifo "$WORK/lock.in"
sqlite3 "$DB" < "$WORK/lock.in" > "$WORK/lock.out" 2>&1 & LOCK_PID=$!
exec {LOCK_FD}> "$WORK/lock.in"
echo "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 'locked';" >&"$LOCK_FD"
wait_line lock '^locked$' >/dev/null
BEFORE="$(state_sums)"
start_engine b "Bob Desk"
RC=0; wait "${ENGINE_PID[b]}" || RC=$?
close_input b
[[ "$RC" == 1 && "$(cat "$WORK/b.out")" == "failed code=storage.open_failed" ]] || fail "locked start: exit $RC"
[[ "$(state_sums)" == "$BEFORE" ]] || fail "the locked start changed the database or the receive folder"
! ls "$WORK/b" | grep -q backup || fail "the locked database was moved: $(ls "$WORK/b")"
exec {LOCK_FD}>&-
wait "$LOCK_PID" 2>/dev/null || true
LOCK_PID=""
start_engine b "Bob Desk"
await_ready b || fail "no start after the lock"
wait_line b '^transfer id=recovered-.* direction=receive status=Completed ' >/dev/null
wait_line a '^transfer id=.* direction=send status=Completed ' >/dev/null
[[ -z "$(check_received "$WORK/b-recv" "$SUMS" "$DB")" ]] || fail "$(check_received "$WORK/b-recv" "$SUMS" "$DB")"
[[ "$(tree_sums "$WORK/b-recv")" == "$SUMS" ]] || fail "the resumed folder is not complete"
integrity_ok "$DB" || fail "integrity_check after the resume"

# ---- damaged while a receive is running ----
rm -rf "$WORK/b-recv/docs"
send_and_kill_receiver
printf 'garbage!%.0s' $(seq 512) | dd of="$DB" conv=notrunc status=none
rm -f "$DB-wal" "$DB-shm"
OLD_PARTS="$(find "$WORK/b-recv" -name '*.part' | sort)"
start_engine b "Bob Desk"
await_ready b || fail "no start with a damaged database"
ls "$WORK/b" | grep -Eq '^pelvane\.sqlite3\.backup-[0-9]+$' || fail "the damaged database was not moved aside"
has b "STORAGE recovered reason=storage.corrupt_database action=preserved_old_database_and_created_fresh$"
integrity_ok "$DB" || fail "the fresh database"
# The sender's resume meets a receiver that no longer knows the transfer: the send ends.
LINE="$(wait_line a '^transfer id=outgoing-[0-9]* direction=send status=Failed .*code=resume\.')"
SEND_ID="$(field id <<<"$LINE")"
ask a "retry $SEND_ID" '^ok retry'
ask b "decide $(await_offer b) accept" '^ok decide'
wait_line b '^transfer id=.* direction=receive status=Completed ' >/dev/null
[[ "$(tree_sums "$WORK/b-recv")" == "$SUMS" ]] || fail "the retried folder differs: $(ls -la "$WORK/b-recv/docs")"
FOUND="$(check_received "$WORK/b-recv" "$SUMS" "$DB" | grep -vxF -f <(sed 's/^/part file left after the end: /' <<<"$OLD_PARTS") || true)"
[[ -z "$FOUND" ]] || fail "$FOUND"
quit_engine a || fail "sender exited with $?"
quit_engine b || fail "receiver exited with $?"
integrity_ok "$DB" || fail "integrity_check at the end"
echo "start-up faults: all checks passed"
