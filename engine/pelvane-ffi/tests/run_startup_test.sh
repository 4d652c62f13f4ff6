#!/usr/bin/env bash
# `pelvane-devtool run` start-ups on real data directories: the ready line and the saved port, a
# damaged database moved aside, a database locked by another process left alone, and the
# answers of commands that need no peer.
set -euo pipefail
DEVTOOL="$1"
WORK="$(mktemp -d)"
LOCK_PID=""
cleanup() {
  [[ -n "$LOCK_PID" ]] && { kill "$LOCK_PID" 2>/dev/null || true; wait "$LOCK_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "$0")/../../testing/output_checks.sh"
line_of() { grep -n -m1 -- "$2" "$WORK/$1.out" | cut -d: -f1; }

# Runs the engine on DIR with the commands of stdin; output in $WORK/<name>.out, exit in RC.
RC=0
run() {  # name, dir, [extra arguments...]; stdin: commands
  local name="$1" dir="$2"; shift 2
  RC=0
  timeout 60 "$DEVTOOL" run "$WORK/$dir" --recv "$WORK/$dir-recv" "$@" > "$WORK/$name.out" 2>&1 || RC=$?
}

# ---- first start: the ready line comes first, the port is saved ----
# A peer connection is still open when the engine ends, so its port lingers in TIME_WAIT.
mkfifo "$WORK/first.in"
"$DEVTOOL" run "$WORK/a" --recv "$WORK/a-recv" < "$WORK/first.in" > "$WORK/first.out" 2>&1 & FIRST_PID=$!
exec 4> "$WORK/first.in"
for _ in $(seq 100); do grep -q '^ready ' "$WORK/first.out" && break; sleep 0.1; done
PORT="$(sed -n 's/^ready .* listener_port=\([0-9]*\) .*/\1/p' "$WORK/first.out")"
[[ -n "$PORT" ]] || fail "no ready line: $(cat "$WORK/first.out")"
exec 5<> "/dev/tcp/127.0.0.1/$PORT"
# The commands wait until the diagnostics file holds the start-up lines (replayed below).
for _ in $(seq 100); do grep -q "ENGINE ready" "$WORK/a/diagnostics.log" 2>/dev/null && break; sleep 0.1; done
printf 'snapshot\nquit\n' >&4
exec 4>&-
RC=0; wait "$FIRST_PID" || RC=$?
exec 5>&-
head -1 "$WORK/first.out" | grep -Eq '^ready local_device_id=[0-9a-f]{32} listener_port=[0-9]+ display_name=devtool$' \
  || fail "first line: $(head -1 "$WORK/first.out")"
ID="$(sed -n 's/^ready local_device_id=\([0-9a-f]*\) .*/\1/p' "$WORK/first.out")"
has first "^log #[0-9]* t=[0-9]* ENGINE ready local_id=$ID listener_port=$PORT port_reused=false$"
has first "^snapshot revision=[0-9]* listener_port=$PORT discovery_status=ready$"
has first "^ok quit$"
[[ -d "$WORK/a-recv" ]] || fail "the receive folder was not created"
[[ "$(cat "$WORK/a/listener-port.v1")" == "TRANSFER-LISTENER-PORT-V1"$'\n'"$PORT" ]] || fail "port record"
[[ "$(cat "$WORK/a/device-name.v1")" == "TRANSFER-DEVICE-NAME-V1"$'\n'"devtool" ]] || fail "name record"

# ---- a restart finds its port, its name, and replays the earlier run's log ----
printf 'logs\n' | run second a --name other
has second "^ready local_device_id=$ID listener_port=$PORT display_name=devtool$"
has second "ENGINE ready local_id=$ID listener_port=$PORT port_reused=true$"
has second "^logline PREVIOUS_RUN begin lines=[1-9][0-9]*$"
[[ "$(line_of second '^logline PREVIOUS_RUN end$')" -lt "$(line_of second '^logline .*port_reused=true$')" ]] || fail "replay order"

# ---- a damaged database is moved aside with its companions ----
mkdir -p "$WORK/b"
head -c 8192 /dev/urandom > "$WORK/b/pelvane.sqlite3"
echo "old wal" > "$WORK/b/pelvane.sqlite3-wal"
OLD_SUM="$(sha256sum < "$WORK/b/pelvane.sqlite3")"
printf 'logs\n' | run damaged b
[[ "$RC" == 0 ]] || fail "damaged start exited $RC: $(cat "$WORK/damaged.out")"
has damaged "^ready "
BACKUP="$(ls "$WORK/b" | grep -E '^pelvane\.sqlite3\.backup-[0-9]+$')" || fail "no backup: $(ls "$WORK/b")"
[[ "$(sha256sum < "$WORK/b/$BACKUP")" == "$OLD_SUM" ]] || fail "the backup differs from the old database"
[[ ! -e "$WORK/b/$BACKUP-wal" || "$(cat "$WORK/b/$BACKUP-wal")" == "old wal" ]] || fail "the -wal file changed"
has damaged "^logline .* STORAGE recovered reason=storage.corrupt_database action=preserved_old_database_and_created_fresh$"
[[ "$(line_of damaged '^logline .* STORAGE recovered')" -gt "$(line_of damaged '^logline .* ENGINE ready')" ]] || fail "STORAGE line before ENGINE ready"
[[ "$(sqlite3 "$WORK/b/pelvane.sqlite3" 'pragma user_version')" == 12 ]] || fail "no fresh database"

# ---- the previous run's transfers are listed: unprompted lines and the snapshot ----
printf 'quit\n' | run fresh c
HEX1=00000000000000000000000000000001; HEX2=00000000000000000000000000000002
sqlite3 "$WORK/c/pelvane.sqlite3" <<SQL
INSERT INTO devices VALUES (zeroblob(32), 'peer', zeroblob(32), 'unknown', 0, '', '');
INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, peer_device_name, state, manifest_hash,
  total_bytes, verified_bytes, created_at, updated_at)
VALUES (x'$HEX1', x'$HEX1', 'send', zeroblob(32), 'peer', 'transferring', zeroblob(32), 0, 0, 1, 1),
       (x'$HEX2', x'$HEX2', 'receive', zeroblob(32), 'peer', 'completed', zeroblob(32), 10, 10, 2, 2);
SQL
printf 'snapshot\nquit\n' | run restored c
# Each task twice: once unprompted (the watcher's first snapshot), once in the snapshot block.
for line in "^transfer id=recovered-$HEX1 direction=send status=Retrying transferred=0 total=0 code=- stage=-$" \
  "^transfer id=recovered-$HEX2 direction=receive status=Completed transferred=10 total=10 code=- stage=-$"; do
  [[ "$(grep -c -- "$line" "$WORK/restored.out")" == 2 ]] || fail "restored lacks '$line' twice: $(cat "$WORK/restored.out")"
done

# ---- a database locked by another process fails start-up and stays as it was ----
mkfifo "$WORK/lock.in"
sqlite3 "$WORK/a/pelvane.sqlite3" < "$WORK/lock.in" > "$WORK/lock.out" 2>&1 & LOCK_PID=$!
exec 3> "$WORK/lock.in"
echo "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 'locked';" >&3
for _ in $(seq 50); do grep -q '^locked$' "$WORK/lock.out" && break; sleep 0.1; done
grep -q '^locked$' "$WORK/lock.out" || fail "the lock holder did not start: $(cat "$WORK/lock.out")"
LOCKED_SUM="$(sha256sum < "$WORK/a/pelvane.sqlite3")"
run locked a < /dev/null
[[ "$RC" == 1 ]] || fail "locked start exited $RC"
[[ "$(cat "$WORK/locked.out")" == "failed code=storage.open_failed" ]] || fail "locked: $(cat "$WORK/locked.out")"
[[ "$(sha256sum < "$WORK/a/pelvane.sqlite3")" == "$LOCKED_SUM" ]] || fail "the locked database changed"
! ls "$WORK/a" | grep -q backup || fail "the locked database was moved: $(ls "$WORK/a")"
exec 3>&-
wait "$LOCK_PID" 2>/dev/null || true
LOCK_PID=""

# ---- a bad start-up record and bad command lines ----
rc=0; "$DEVTOOL" run "$WORK/x" > /dev/null 2>&1 || rc=$?
[[ "$rc" == 2 ]] || fail "run without --recv exited $rc"
RC=0; timeout 60 "$DEVTOOL" run "" --recv "$WORK/x" > "$WORK/empty.out" 2>&1 < /dev/null || RC=$?
[[ "$RC" == 1 && "$(cat "$WORK/empty.out")" == "failed code=dashboard.invalid_configuration" ]] \
  || fail "empty directory: $RC $(cat "$WORK/empty.out")"

PEER=0123456789abcdef0123456789abcdef
cat > "$WORK/commands" <<EOF
observe $PEER 127.0.0.1:7000,[::1]:7000,10.1.2.3:0
observe 0123456789ABCDEF0123456789ABCDEF 10.1.2.3:7000
observe $PEER 10.1.2.3:7000 ttl=0
observe $PEER 10.1.2.3:7000 ttl=x
send $PEER $WORK/commands
send-text $PEER $WORK/commands
send-clipboard $PEER $WORK/commands
send $PEER $WORK/missing
decide incoming-1 accept
decide incoming-1 maybe
conflict c-1 skip
control t-1 pause
control t-1 stop
retry t-1 package
retry t-1 later
diagnostic hello world
diagnostic bad/event
frobnicate
logs
EOF
run commands a < "$WORK/commands"
[[ "$RC" == 0 ]] || fail "commands exited $RC"
for expected in "error observe code=discovery.invalid_address" "error observe code=discovery.invalid_field" \
  "error send code=peerUnavailable" "error send-text code=peerUnavailable" "error send-clipboard code=peerUnavailable" \
  "error send code=usage" "error decide code=offerUnavailable" "error decide code=usage" \
  "error conflict code=conflictUnavailable" "error control code=transferNotControllable" "error control code=usage" \
  "error retry code=transferNotRetryable" "error retry code=usage" \
  "ok diagnostic" "error frobnicate code=usage"; do
  has commands "^$expected$"
done
[[ "$(grep -c '^error observe code=discovery.invalid_field$' "$WORK/commands.out")" == 2 ]] || fail "ttl=0 and upper case"
[[ "$(grep -c '^error observe code=usage$' "$WORK/commands.out")" == 1 ]] || fail "ttl=x"
has commands "^log .* DISCOVERY rejected field=observation.ttl$"
has commands "^logline .* RECEIVE hello world$"
has commands "^logline .* RECEIVE invalid_event$"
lacks commands "DISCOVERY resolved"

echo "run start-up: all checks passed"
