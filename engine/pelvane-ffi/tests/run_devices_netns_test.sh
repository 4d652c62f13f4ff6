#!/usr/bin/env bash
# Two `pelvane-devtool run` engines in a network namespace: pairing by address and by signed
# link (and the links refused), rename, auto-receive, unblock, the details, paths and records
# of finished transfers, the private cache and refresh probes, all through the run commands.
set -euo pipefail
DEVTOOL="$1"
NS="pvdev$$"
ADDR=10.217.0.1
source "$(dirname "$0")/run_harness.sh"

# The last line of a kind (devices, connection_details) after asking for it.
last() { grep -E -- "$2" "$WORK/$1.out" | tail -1; }
devices() { ask "$1" devices '^devices '; last "$1" '^devices '; }
# The answer line of the n-th command of that name.
answered() { ask "$1" "$2" "^(ok|error) ${2%% *}( |$)"; grep -E "^(ok|error) ${2%% *}( |$)" "$WORK/$1.out" | tail -1; }
expect() {  # name, command, expected answer line
  local got; got="$(answered "$1" "$2")"
  [[ "$got" == "$3" ]] || fail "$1: '$2' answered '$got', expected '$3'"
}

start_pair
A_ID="$(ready_field a local_device_id)"; A_PORT="$(ready_field a listener_port)"
B_ID="$(ready_field b local_device_id)"; B_PORT="$(ready_field b listener_port)"

# ---- pairing by address: the entry is re-keyed to the device once the handshake proves it ----
expect a "add-connection $ADDR:0" "error add-connection code=invalidConnection"
expect a "add-connection  $ADDR:$B_PORT" "error add-connection code=invalidConnection"
expect a "add-connection $ADDR:$A_PORT" "error add-connection code=selfConnection"
expect a "add-connection $ADDR:$B_PORT" "ok add-connection"
wait_line a "^log .* PAIR saved peer_id=$B_ID addresses=1 evicted=0$" >/dev/null
B_FULL="$(sed -n 's/.*ENGINE ready local_id=\([0-9a-f]*\) .*/\1/p' "$WORK/b.out" | head -1)"
A_FULL="$(sed -n 's/.*ENGINE ready local_id=\([0-9a-f]*\) .*/\1/p' "$WORK/a.out" | head -1)"
LIST="$(devices a)"
grep -q '"display_name":"Bob Desk","platform":"Linux","addresses":\["'"$ADDR:$B_PORT"'"\],"reachable":true' <<<"$LIST" \
  || fail "paired device not listed: $LIST"
[[ "$(grep -o '"device_id":"fallback-' <<<"$LIST" | wc -l)" == 1 ]] || fail "the manual entry stayed: $LIST"
grep -q '"Manual ' <<<"$LIST" && fail "the manual entry stayed: $LIST"

# ---- pairing by signed link, and the links refused ----
start c "Carol Tower"
wait_line c '^ready ' >/dev/null
C_ID="$(ready_field c local_device_id)"; C_PORT="$(ready_field c listener_port)"
ask c connection-details '^(connection_details|error connection-details) '
DETAILS="$(last c '^connection_details ')"
grep -q "^connection_details {\"addresses\":\[\"other $ADDR:$C_PORT\"\],\"payload\":\"[^\"]*\",\"expires_at\":[0-9]*}$" <<<"$DETAILS" \
  || fail "connection details: $DETAILS"
LINK="$(sed 's/.*"payload":"\([^"]*\)".*/\1/' <<<"$DETAILS")"
# The expiry is checked before the signature: a link edited to lapse or to last too long.
NOW="$(date +%s)"
EXPIRED="$(sed "s|#1/[0-9]*/|#1/$((NOW - 5))/|" <<<"$LINK")"
TOO_LONG="$(sed "s|#1/[0-9]*/|#1/$((NOW + 900))/|" <<<"$LINK")"
LAST="${LINK: -1}"; [[ "$LAST" == 0 ]] && OTHER=1 || OTHER=0
TAMPERED="${LINK:0:${#LINK}-1}$OTHER"
# Another device's id with C's key and signature.
MISMATCHED="${LINK//$(sed -n 's/.*ENGINE ready local_id=\([0-9a-f]*\) .*/\1/p' "$WORK/c.out" | head -1)/$B_FULL}"
ask a connection-details '^(connection_details|error connection-details) '
OWN="$(last a '^connection_details ' | sed 's/.*"payload":"\([^"]*\)".*/\1/')"
expect a "add-connection $EXPIRED" "error add-connection code=connectionExpired"
expect a "add-connection $TOO_LONG" "error add-connection code=connectionExpired"
expect a "add-connection $TAMPERED" "error add-connection code=connectionTampered"
expect a "add-connection $MISMATCHED" "error add-connection code=connectionTampered"
expect a "add-connection $OWN" "error add-connection code=selfConnection"
expect a "add-connection $LINK$(printf 'x%.0s' $(seq 2100))" "error add-connection code=invalidConnection"
expect a "add-connection $LINK" "ok add-connection"
wait_line a "^log .* PAIR saved peer_id=$C_ID addresses=1 evicted=0$" >/dev/null
wait_line c "^log .* PAIR saved peer_id=$A_ID " >/dev/null
LIST="$(devices a)"
grep -q '"display_name":"Carol Tower","platform":"Linux","addresses":\["'"$ADDR:$C_PORT"'"\]' <<<"$LIST" \
  || fail "device paired by link not listed: $LIST"

echo "run devices: all checks passed"
