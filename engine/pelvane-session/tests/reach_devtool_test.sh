#!/usr/bin/env bash
# serve, send-connect and cancel-notice over 127.0.0.1, each engine in its own process with
# its own data directory. The slow cases (four route waits, fifteen seconds of refused
# reconnects) run side by side.
set -euo pipefail
DEVTOOL="$1"
SCRIPTED="${SCRIPTED_RECEIVER:?}"
WORK="$(mktemp -d)"
SERVERS=()  # run until the end
JOBS=()     # cases that end by themselves
BUSY_PID=""
cleanup() {
  for pid in "${SERVERS[@]}" "${JOBS[@]}" $BUSY_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SERVERS[@]}" "${JOBS[@]}" $BUSY_PID; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "$0")/../../testing/output_checks.sh"
count() { grep -c -- "$2" "$WORK/$1.out" || true; }

# ---- serve: listening, restarts over stdin, the port record ----
mkfifo "$WORK/serve.in"
"$DEVTOOL" serve "$WORK/a" < "$WORK/serve.in" > "$WORK/serve.out" 2>&1 & SERVERS+=($!)
exec 3> "$WORK/serve.in"
wait_for serve "^listening port="
PORT="$(sed -n 's/^listening port=//p' "$WORK/serve.out")"
has serve "ENGINE ready local_id=[0-9a-f]\{32\} listener_port=$PORT port_reused=false"
A_ID="$(device_id a)"
"$DEVTOOL" serve "$WORK/busy" > "$WORK/busy.out" 2>&1 & BUSY_PID=$!
wait_for busy "^listening port="
BUSY="$(sed -n 's/^listening port=//p' "$WORK/busy.out")"
echo "restart $BUSY" >&3
wait_for serve "^restart "
has serve "^restart ok port=$PORT conflict=true$"
has serve "LISTENER restart_ready old_port=$PORT listener_port=$PORT reused=true conflict=true"
echo "restart 70000" >&3
echo "restart" >&3
wait_for serve "^restart ok port=$PORT conflict=false$"
has serve "^restart failed code=usage$"
[[ "$(cat "$WORK/a/listener-port.v1")" == "TRANSFER-LISTENER-PORT-V1"$'\n'"$PORT" ]] || fail "port record"

# A second start finds its saved port when its fixed port is taken.
kill "$BUSY_PID"; wait "$BUSY_PID" 2>/dev/null || true
"$DEVTOOL" serve "$WORK/busy" --port "$PORT" > "$WORK/again.out" 2>&1 & SERVERS+=($!)  # fixed port taken
wait_for again "^listening port="
has again "ENGINE ready .* listener_port=$BUSY port_reused=true"
ADDR="127.0.0.1:$PORT"

# ---- send-connect ----
send() { local name="$1"; shift; "$DEVTOOL" send-connect "$WORK/s-$name" "$@" > "$WORK/$name.out" 2>&1 || true; }
ZERO_ID="$(printf '%064d' 0)"
send no_route --key "$(printf '%032d' 1)" & JOBS+=($!)
send late_route --key late --route "$ADDR" --route-after 2000 & JOBS+=($!)
send refused --key "$(printf '%032d' 2)" --route 127.0.0.1:1 & JOBS+=($!)
send live --key live --route "127.0.0.1:1,$ADDR" & JOBS+=($!)
send impostor --key impostor --route "$ADDR" --expect "$ZERO_ID" & JOBS+=($!)
send relay_only --key relay-only --route "" --relay local --expect "$A_ID" & JOBS+=($!)
send named_relay --key named --relay "$ZERO_ID" --expect "$A_ID" & JOBS+=($!)
send refused_relay --key refused-relay --route 127.0.0.1:1 --relay local --expect "$A_ID" & JOBS+=($!)
send live_relay --key live-relay --route "$ADDR" --relay local --expect "$A_ID" & JOBS+=($!)

# ---- cancel-notice ----
"$SCRIPTED" "$WORK/echo" echo > "$WORK/echo.out" 2>&1 & SERVERS+=($!)
"$SCRIPTED" "$WORK/forgotten" forgotten > "$WORK/forgotten.out" 2>&1 & SERVERS+=($!)
wait_for echo "^ready port="
wait_for forgotten "^ready port="
scripted() { sed -n "s/^ready port=\([0-9]*\) device_id=\([0-9a-f]*\)$/\\$2/p" "$WORK/$1.out"; }
SESSION=00112233445566778899aabbccddeeff
notice() { local name="$1"; shift; "$DEVTOOL" cancel-notice "$WORK/c-$name" "$@" --session "$SESSION" > "$WORK/$name.out" 2>&1 || true; }
notice echoed "127.0.0.1:$(scripted echo 1)" --peer "$(scripted echo 2)" & JOBS+=($!)
notice not_waiting "127.0.0.1:$(scripted forgotten 1)" --peer "$(scripted forgotten 2)" --key typed & JOBS+=($!)
notice stranger "$ADDR" --peer "$ZERO_ID" --key typed & JOBS+=($!)
notice nobody 127.0.0.1:1 --peer "$ZERO_ID" & JOBS+=($!)
notice notice_no_route --peer "$ZERO_ID" & JOBS+=($!)
for pid in "${JOBS[@]}"; do wait "$pid" || true; done

# Bad input is refused with the usage and exit 2.
for args in "send-connect $WORK/x" "send-connect $WORK/x --key k --route 1.2.3.4" "send-connect $WORK/x --key k --expect ab" \
  "cancel-notice $WORK/x --peer $ZERO_ID" "cancel-notice $WORK/x --peer $ZERO_ID --session 0011" "race $WORK/x 1.2.3.4:5,"; do
  rc=0; $DEVTOOL $args > /dev/null 2>&1 || rc=$?
  [[ "$rc" == 2 ]] || fail "'$args' exited $rc"
done

# No route ever: four waits of 5 s, back-offs between them, the route_lookup failure.
[[ "$(count no_route "SEND initial_retry transfer_id=devtool-send attempt=[1-4] stage=route_lookup code=connection.peer_unavailable$")" == 4 ]] \
  || fail "no_route: $(cat "$WORK/no_route.out")"
has no_route "^failed code=connection.peer_unavailable stage=route_lookup$"
# A route written during the first wait is found by that attempt.
has late_route "SEND route_lookup transfer_id=devtool-send target_id=late attempt=1 candidates=$ADDR$"
has late_route "^connected peer_id=${A_ID:0:32} actual_peer=$ADDR via_relay=false$"
# Refusing candidates: four connection failures (a typed route is not withdrawn; a discovered one is).
[[ "$(count refused "stage=connection code=connection.peer_unreachable causes=c1=ConnectionRefused$")" == 4 ]] \
  || fail "refused: $(cat "$WORK/refused.out")"
has refused "^failed code=connection.peer_unreachable stage=connection$"
has refused "^Candidate 1 (IPv4): transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(111)$"
has live "^connected peer_id=${A_ID:0:32} actual_peer=$ADDR via_relay=false$"
# Another device at the address ends the send at once.
has impostor "SEND initial_retry transfer_id=devtool-send attempt=1 stage=authentication code=identity.peer_not_at_address$"
[[ "$(count impostor "SEND route_lookup")" == 1 ]] || fail "impostor retried"
has impostor "^failed code=identity.peer_not_at_address stage=authentication$"
# Relay shapes: a local relay route with the relay server off ends the send.
LABEL="${A_ID:0:12}"
has relay_only "RELAY_ROUTE using_relay peer=$LABEL relay=local$"
! grep -q "direct_" "$WORK/relay_only.out" || fail "relay_only raced"
has relay_only "SEND initial_retry transfer_id=devtool-send attempt=1 stage=relay code=relay.server_disabled causes=relay$"
has relay_only "^failed code=relay.server_disabled stage=relay$"
has relay_only "^All direct and relay connection candidates failed.$"
has named_relay "RELAY_ROUTE using_relay peer=$LABEL relay=${ZERO_ID:0:12}$"
has refused_relay "RELAY_ROUTE direct_failed_fallback_relay peer=$LABEL direct_code=connection.peer_unreachable relay=local$"
has refused_relay "causes=c1=ConnectionRefused$"
has refused_relay "^failed code=relay.server_disabled stage=relay$"
has live_relay "^connected peer_id=${A_ID:0:32} actual_peer=$ADDR via_relay=false$"
! grep -q "RELAY_ROUTE" "$WORK/live_relay.out" || fail "live_relay dialled the relay"

# Cancel notices.
has echoed "SEND cancel_notice transfer_id=devtool-cancel path=reconnect outcome=echoed$"
has echoed "^delivered=true attempts=1 last_stage=no_route$"
has echo "^query session_id=$SESSION envelope_session=$SESSION receiver=$(scripted echo 2)$"
has echo "^notice key=transfer.cancelled code=4$"
has not_waiting "^delivered=false attempts=1 last_stage=receiver_not_waiting$"
! grep -q "cancel_notice " "$WORK/not_waiting.out" || fail "a notice went to a receiver that was not waiting"
has stranger "^delivered=false attempts=1 last_stage=auth_rejected$"
[[ ! -e "$WORK/c-stranger/peer.trust" ]] || fail "the stranger was trusted"
[[ "$(sqlite3 "$WORK/c-stranger/pelvane.sqlite3" 'select count(*) from devices')" == 0 ]] || fail "the stranger was stored"
has nobody "^delivered=false attempts=[0-9]* last_stage=connect$"
has notice_no_route "^delivered=false attempts=0 last_stage=no_route$"

echo "reach devtool: all checks passed"
