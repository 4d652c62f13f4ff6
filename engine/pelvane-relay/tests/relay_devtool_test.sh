#!/usr/bin/env bash
# relay-serve: its start-up lines, the stdin commands, SIGTERM, and the fixed port that a
# second start binds first even after the server was disabled.
set -euo pipefail
DEVTOOL="$1"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "$0")/../../testing/output_checks.sh"
stop() {  # pid, name: SIGTERM ends it with 0
  kill -TERM "$1"
  local status=0
  wait "$1" || status=$?
  [[ $status -eq 0 ]] || fail "$2 ended with $status"
}

# ---- first start: no fixed port ----
mkfifo "$WORK/first.in"
"$DEVTOOL" relay-serve "$WORK/relay" < "$WORK/first.in" > "$WORK/first.out" 2>&1 & FIRST=$!; PIDS+=($FIRST)
exec 3> "$WORK/first.in"
wait_for first "^ready$"
has first "^relay server_enabled=true listener_port=[0-9]\+ port_conflict=false$"
has first "^relay join_code=[A-HJ-NP-Z2-9]\{4\}-[A-HJ-NP-Z2-9]\{4\}$"
grep -q "^relay link=\|^relay link_error=connection\." "$WORK/first.out" || fail "no link line"
has first "^log #[0-9]\+ t=[0-9]\+ ENGINE ready "
has first "^log #[0-9]\+ t=[0-9]\+ RELAY_SRV state=enabled fixed_port=none actual_port="
PORT="$(sed -n 's/^relay server_enabled=true listener_port=\([0-9]*\) .*/\1/p' "$WORK/first.out")"
CODE="$(sed -n 's/^relay join_code=//p' "$WORK/first.out")"

echo "regenerate" >&3
wait_for first "^result regenerate ok$"
wait_for first "^log .*RELAY_SRV join_code_regenerated$"
[[ "$(grep -c '^relay join_code=' "$WORK/first.out")" -eq 2 ]] || fail "no second join code"
NEW_CODE="$(sed -n 's/^relay join_code=//p' "$WORK/first.out" | tail -1)"
[[ "$NEW_CODE" != "$CODE" ]] || fail "the join code did not change"
grep -q "$NEW_CODE" <(grep '^log ' "$WORK/first.out") && fail "a log line carries the join code"
echo "revoke $(printf '%064d' 7)" >&3
wait_for first "^result revoke relayNotFound$"
echo "enable 0" >&3
wait_for first "^result enable relayInvalidPort$"
echo "disable" >&3
wait_for first "^result disable ok$"
wait_for first "^log .*RELAY_SRV state=disabled fixed_port=none actual_port=$PORT conflict=false"
echo "bogus" >&3
wait_for first "^result bogus unknown_command$"
exec 3>&-  # end of stdin ends the commands, not the engine
sleep 0.3
kill -0 "$FIRST" 2>/dev/null || fail "the end of stdin ended the engine"
stop "$FIRST" first

# ---- second start: a fixed port, then disabled; the third start binds it first ----
# A port found free may be taken by another program before the engine binds it (tests run side
# by side): then the engine reports the conflict, and the test tries another port.
for attempt in 1 2 3; do
  "$DEVTOOL" serve "$WORK/probe" > "$WORK/probe.out" 2>&1 & PROBE=$!; PIDS+=($PROBE)
  wait_for probe "^listening port="
  FIXED="$(sed -n 's/^listening port=//p' "$WORK/probe.out")"
  kill "$PROBE"; wait "$PROBE" 2>/dev/null || true
  rm -f "$WORK/second.in"
  mkfifo "$WORK/second.in"
  "$DEVTOOL" relay-serve "$WORK/relay" --port "$FIXED" < "$WORK/second.in" > "$WORK/second.out" 2>&1 & SECOND=$!
  PIDS+=($SECOND)
  exec 4> "$WORK/second.in"
  wait_for second "^ready$"
  grep -q "^relay server_enabled=true listener_port=$FIXED port_conflict=true$" "$WORK/second.out" || break
  ((attempt < 3)) || break
  echo "relay devtool: port $FIXED was taken before the engine bound it; another one"
  exec 4>&-
  stop "$SECOND" second
done
has second "^relay server_enabled=true listener_port=$FIXED port_conflict=false$"
has second "RELAY_SRV state=enabled fixed_port=$FIXED actual_port=$FIXED conflict=false"
has second "^relay join_code=$NEW_CODE$"
echo "disable" >&4
wait_for second "^result disable ok$"
has second "RELAY_SRV state=disabled fixed_port=$FIXED actual_port=$FIXED conflict=false"
stop "$SECOND" second
exec 4>&-

# The saved listener port names the old port: the stored fixed port must win.
printf 'TRANSFER-LISTENER-PORT-V1\n%s' "$PORT" > "$WORK/relay/listener-port.v1"
"$DEVTOOL" relay-serve "$WORK/relay" < /dev/null > "$WORK/third.out" 2>&1 & THIRD=$!; PIDS+=($THIRD)
wait_for third "^ready$"
has third "ENGINE ready local_id=[0-9a-f]\{32\} listener_port=$FIXED port_reused=true"
stop "$THIRD" third

# ---- a failed start-up ----
touch "$WORK/not-a-dir"
status=0
"$DEVTOOL" relay-serve "$WORK/not-a-dir" > "$WORK/failed.out" 2>&1 < /dev/null || status=$?
[[ $status -eq 1 ]] || fail "failed start-up ended with $status"
has failed "^failed code="
echo "relay devtool: ok"
