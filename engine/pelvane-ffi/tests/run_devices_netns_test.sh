#!/usr/bin/env bash
# Two `pelvane-devtool run` engines in a network namespace: pairing by address and by signed
# link (and the links refused), rename, auto-receive, unblock, the details, paths and records
# of finished transfers, the private cache and refresh probes, all through the run commands.
set -euo pipefail
DEVTOOL="$1"
NS="pvdev$$"
ADDR=10.217.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"

# The last line of a kind (devices, connection_details) after asking for it.
last() { grep -E -- "$2" "$WORK/$1.out" | tail -1; }
devices() { ask "$1" devices '^devices '; last "$1" '^devices '; }
# The session applies a decision after the command has answered: asks again until it shows.
devices_show() {  # name, fixed text
  for _ in $(seq 100); do
    grep -qF -- "$2" <<<"$(devices "$1")" && return 0
    sleep 0.1
  done
  return 1
}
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
B_FULL="$("$DEVTOOL" identity "$WORK/b")"
A_FULL="$("$DEVTOOL" identity "$WORK/a")"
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
MISMATCHED="${LINK//$("$DEVTOOL" identity "$WORK/c")/$B_FULL}"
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

# ---- a received folder: details after completion, reveal; a text: its path ----
SRC="$WORK/src/Docs"
mkdir -p "$SRC/sub"
for i in 1 2 3; do head -c $((i * 1000)) /dev/urandom > "$SRC/sub/f$i.bin"; done
printf 'notes' > "$SRC/a.txt"
ask a "observe $B_ID $ADDR:$B_PORT name=bob" '^ok observe$'
ask b "observe $A_ID $ADDR:$A_PORT name=alice" '^ok observe$'
ask a "send $B_ID $SRC" '^(ok|error) send'
SENT="$(last a '^ok send transfer_id=' | sed 's/.*transfer_id=//')"
[[ -n "$SENT" ]] || fail "send refused"
OFFER="$(wait_line b '^offer id=' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER accept" '^ok decide'
RECEIVED="$(wait_line b '^transfer id=.* direction=receive status=Completed ' | sed 's/^transfer id=\([^ ]*\).*/\1/')"
wait_line a "^transfer id=$SENT direction=send status=Completed " >/dev/null
diff -r "$SRC" "$WORK/b-recv/Docs" || fail "received folder differs"

expect b "watch-details $RECEIVED" "ok watch-details"
wait_line b "^details_closed transfer_id=$RECEIVED$" >/dev/null
DETAILS="$(grep "^details {\"transfer_id\":\"$RECEIVED\"" "$WORK/b.out" | tail -1)"
grep -q '"peer_name":"alice"' <<<"$DETAILS" || grep -q '"peer_name":"Alice Laptop"' <<<"$DETAILS" || fail "details: $DETAILS"
grep -q '"items":\[{"name":"Docs","is_directory":true,"total_files":4,"completed_files":4,"total_bytes":6005,"transferred_bytes":6005,.*"status":"completed","active_child":null}\],"omitted_items":0}$' <<<"$DETAILS" \
  || fail "details of the received folder: $DETAILS"
expect b "reveal-path $RECEIVED" "ok reveal-path path=$(realpath "$WORK/b-recv/Docs")"
expect a "reveal-path $SENT" "ok reveal-path path=$(realpath "$SRC")"
expect b "reveal-path nothing" "error reveal-path code=record.reveal_unavailable"
expect b "text-path $RECEIVED" "error text-path code=text.preview_unavailable"

printf 'hello from alice\n' > "$WORK/note.txt"
ask a "send-text $B_ID $WORK/note.txt" '^(ok|error) send-text'
TEXT_SENT="$(last a '^ok send-text transfer_id=' | sed 's/.*transfer_id=//')"
OFFER="$(wait_line b '^offer id=[^ ]* .* text=true ' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER accept" '^ok decide'
TEXT_RECEIVED="$(wait_line b '^transfer id=.* direction=receive status=Completed .* total=17 ' | sed 's/^transfer id=\([^ ]*\).*/\1/')"
wait_line a "^transfer id=$TEXT_SENT direction=send status=Completed " >/dev/null
TEXT_PATH="$(answered b "text-path $TEXT_RECEIVED" | sed -n 's/^ok text-path path=//p')"
[[ "$TEXT_PATH" == "$(realpath "$WORK/b")/received-text/"* ]] || fail "text path: $TEXT_PATH"
cmp "$TEXT_PATH" "$WORK/note.txt" || fail "received text differs"
expect a "text-path $TEXT_SENT" "ok text-path path=$(realpath "$WORK/note.txt")"

# ---- auto-receive for a device the trust store holds as verified ----
# The accepted offer made A verified; the list shows it with the next observation, under the
# name A gave when it authenticated, not the one observed.
expect b "auto-receive on $A_FULL" "error auto-receive code=autoReceiveNotVerified"
ask b "observe $A_ID $ADDR:$A_PORT name=alicia" '^ok observe$'
LIST="$(devices b)"
grep -q '"device_id":"'"$A_ID"'","display_name":"Alice Laptop","platform":"Linux","addresses":\["'"$ADDR:$A_PORT"'"\],"reachable":true,"verified":true,"verified_identity":"'"$A_FULL"'","auto_receive":false' <<<"$LIST" \
  || fail "A not verified on B: $LIST"
expect b "auto-receive on ${A_FULL^^}" "error auto-receive code=autoReceiveInvalidIdentity"
expect b "auto-receive on $B_FULL" "error auto-receive code=autoReceiveNotVerified"
expect b "auto-receive on $A_FULL" "ok auto-receive"
LIST="$(devices b)"
grep -q '"verified_identity":"'"$A_FULL"'","auto_receive":true' <<<"$LIST" || fail "auto-receive not shown: $LIST"
grep -q '"auto_receive_rules":\[{"device_id":"'"$A_FULL"'","display_name":"Alice Laptop","enabled":true,' <<<"$LIST" || fail "rule: $LIST"
ask a "send $B_ID $WORK/note.txt" '^ok send'
AUTO="$(last a '^ok send transfer_id=' | sed 's/.*transfer_id=//')"
wait_line a "^transfer id=$AUTO direction=send status=Completed " >/dev/null
[[ "$(count b '^offer id=')" == 2 ]] || fail "the automatic receive asked"
cmp "$WORK/b-recv/note.txt" "$WORK/note.txt" || fail "auto-received file differs"
expect b "auto-receive off $A_FULL" "ok auto-receive"
grep -q '"auto_receive_rules":\[\]' <<<"$(devices b)" || fail "rule kept after off"

# ---- block through a refused offer, then unblock ----
C_FULL="$("$DEVTOOL" identity "$WORK/c")"
ask c "observe $B_ID $ADDR:$B_PORT name=bob" '^ok observe$'
ask c "send $B_ID $WORK/note.txt" '^ok send'
OFFER="$(wait_line b "^offer id=[^ ]* sender_id=$C_FULL " | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER block" '^ok decide'
devices_show b '"blocked_devices":[{"device_id":"'"$C_FULL"'","display_name":"' || fail "C not blocked"
expect b "unblock ${C_FULL:0:10}" "error unblock code=unblockUnavailable"
wait_line b "^log .* TRUST unblock identity= ok=false$" >/dev/null
expect b "unblock $C_FULL" "ok unblock"
wait_line b "^log .* TRUST unblock identity=${C_FULL:0:12} ok=true$" >/dev/null
grep -q '"blocked_devices":\[\]' <<<"$(devices b)" || fail "C still blocked"

# ---- records: delete one, clear one direction; the other side keeps its own ----
expect b "delete-record $RECEIVED" "ok delete-record"
expect b "delete-record $RECEIVED" "error delete-record code=transferNotControllable"
LIST="$(devices b)"
grep -q "\"transfer_id\":\"$RECEIVED\"" <<<"$LIST" && fail "deleted record listed: $LIST"
grep -q "\"transfer_id\":\"$TEXT_RECEIVED\",\"direction\":\"receive\",\"status\":\"completed\"" <<<"$LIST" \
  || fail "other record gone: $LIST"
[[ -d "$WORK/b-recv/Docs" ]] || fail "deleting a record removed the received folder"
expect b "clear-records send" "ok clear-records"
grep -q "\"transfer_id\":\"$TEXT_RECEIVED\"" <<<"$(devices b)" || fail "clear-records send removed a receive"
expect b "clear-records receive" "ok clear-records"
grep -q '"direction":"receive"' <<<"$(devices b)" && fail "receive records left"
[[ -e "$TEXT_PATH" ]] && fail "the received text stayed after its record went"
grep -q "\"transfer_id\":\"$SENT\",\"direction\":\"send\",\"status\":\"completed\"" <<<"$(devices a)" \
  || fail "A lost its records"

# ---- the private cache: files only, never a link or what it points at ----
mkdir -p "$WORK/b/received-text/folder" "$WORK/b/received-clipboard"
printf '0123456789' > "$WORK/b/received-text/stray.txt"
printf 'abc' > "$WORK/b/received-clipboard/stray.png"
printf 'outside' > "$WORK/outside.txt"
ln -s "$WORK/outside.txt" "$WORK/b/received-text/link.txt"
expect b clear-cache "ok clear-cache freed_bytes=13"
[[ -e "$WORK/b/received-text/stray.txt" || -e "$WORK/b/received-clipboard/stray.png" ]] && fail "cache files stayed"
[[ -L "$WORK/b/received-text/link.txt" && -f "$WORK/outside.txt" && -d "$WORK/b/received-text/folder" ]] \
  || fail "clear-cache removed a link, its target or a folder"
expect b clear-cache "ok clear-cache freed_bytes=0"

# The staged text of a refused send is kept for a retry: it outlives cache clearing and goes
# with its record.
mkdir -p "$WORK/a/outgoing-text"
printf 'staged words' > "$WORK/a/outgoing-text/staged.txt"
ask a "send-text $B_ID $WORK/a/outgoing-text/staged.txt" '^ok send-text'
STAGED="$(last a '^ok send-text transfer_id=' | sed 's/.*transfer_id=//')"
OFFER="$(wait_line b '^offer id=[^ ]* .* preview=staged words$' | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
ask b "decide $OFFER reject" '^ok decide'
wait_line a "^transfer id=$STAGED direction=send status=Failed .* code=transfer.offer_rejected" >/dev/null
expect a clear-cache "ok clear-cache freed_bytes=0"
[[ -f "$WORK/a/outgoing-text/staged.txt" ]] || fail "clear-cache removed the text of a kept send"
expect a "delete-record $STAGED" "ok delete-record"
[[ -e "$WORK/a/outgoing-text/staged.txt" ]] && fail "the staged text stayed after its record went"

# ---- rename: refusals change nothing; the new name survives a restart ----
for name in $'\u200fCarol' $'Carol\t' "   " "$(printf 'c%.0s' $(seq 33))"; do
  expect c "rename $name" "error rename code=invalidDeviceName"
done
expect c "rename $(printf 'c%.0s' $(seq 32))" "ok rename"
expect c "rename   Carol Ω Desk  " "ok rename"
wait_line c '^log .* DISCOVERY local_display_name_updated$' >/dev/null
grep -q '"local_display_name":"Carol Ω Desk"' <<<"$(devices c)" || fail "new name not shown"
C_PID="${PIDS[2]}"
say c quit
wait "$C_PID" || fail "c exited with $?"
mv "$WORK/c.out" "$WORK/c-first.log"; rm "$WORK/c.in"
start c "Default Name"
wait_line c '^ready ' >/dev/null
grep -q '^ready local_device_id=[0-9a-f]* listener_port=[0-9]* display_name=Carol Ω Desk$' "$WORK/c.out" \
  || fail "the name did not survive a restart"
C_PORT="$(ready_field c listener_port)"

# ---- lease probes: an expired lease is renewed when the peer answers, else the peer goes ----
DEAD18="$(printf '%032x' 18)"
ask a "observe $C_ID $ADDR:$C_PORT name=carol ttl=1" '^ok observe$'
ask a "observe $DEAD18 $ADDR:18 name=dead ttl=1" '^ok observe$'
wait_line a "^log .* DISCOVERY lease_renewed_by_probe peer_id=$C_ID$" >/dev/null
wait_line a "^log .* DISCOVERY lease_probe_failed peer_id=$DEAD18$" >/dev/null
grep -q "\"device_id\":\"$C_ID\"" <<<"$(devices a)" || fail "the answering peer left"
grep -q "\"device_id\":\"$DEAD18\"" <<<"$(devices a)" && fail "the silent peer stayed"

# ---- refresh: 17 silent peers (two batches) are withdrawn, the answering ones stay ----
for i in $(seq 17); do ask a "observe $(printf '%032x' "$i") $ADDR:$i name=dead$i" '^ok observe$'; done
[[ "$(devices a | grep -o '"name\|"display_name":"dead' | grep -c dead)" == 17 ]] || fail "silent peers not listed"
expect a refresh "ok refresh"
wait_line a "^log .* DISCOVERY refresh_verified checked=19 removed=17$" >/dev/null
[[ "$(count a 'DISCOVERY refused_route_withdrawn reason=refresh ')" == 17 ]] || fail "withdrawals"
LIST="$(devices a)"
grep -q '"display_name":"dead' <<<"$LIST" && fail "silent peers stayed: $LIST"
grep -q "\"device_id\":\"$B_ID\"" <<<"$LIST" && grep -q "\"device_id\":\"$C_ID\"" <<<"$LIST" \
  || fail "answering peers withdrawn: $LIST"

say a quit; say b quit; say c quit
for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
PIDS=()
echo "run devices: all checks passed"
