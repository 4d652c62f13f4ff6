#!/usr/bin/env bash
# Two engine processes on 127.0.0.1 with separate data directories: authentication both ways,
# trust recording on request only, and every refusal with its code on both sides.
set -euo pipefail
source "$(dirname "$0")/../../testing/devtool_listener.sh" "$1"

# Waits until the listener has printed line number $1 (after "listening"), then prints it.
listener_line() {
  local want=$(( $1 + 1 ))
  for _ in $(seq 150); do
    if [[ "$(wc -l < "$WORK/listen.out")" -ge "$want" ]]; then sed -n "${want}p" "$WORK/listen.out"; return 0; fi
    sleep 0.1
  done
  fail "listener line $1 missing"
}

expect_connect() {  # expected exit code, expected output prefix, arguments...
  local rc_want="$1" prefix="$2"; shift 2
  local out rc=0
  out="$("$DEVTOOL" peer-connect "$@")" || rc=$?
  [[ "$rc" == "$rc_want" ]] || fail "peer-connect $* exited $rc: $out"
  [[ "$out" == "$prefix"* ]] || fail "peer-connect $* printed '$out', expected '$prefix...'"
}

expect_listener() {  # line number, expected prefix
  local line; line="$(listener_line "$1")"
  [[ "$line" == "$2"* ]] || fail "listener line $1 is '$line', expected '$2...'"
}

mkdir -p "$WORK/a" "$WORK/b"
start_listener
ADDR="127.0.0.1:$PORT"

# Authenticate without recording trust: nobody's trust file appears.
expect_connect 0 "authenticated peer_id=" "$WORK/b" "$ADDR"
A_PEER="$("$DEVTOOL" peer-connect "$WORK/b" "$ADDR" | sed -n 's/^authenticated peer_id=\([0-9a-f]*\) .*/\1/p')"
[[ ${#A_PEER} == 32 ]] || fail "peer id '$A_PEER'"
expect_listener 1 "authenticated peer_id="
expect_listener 2 "authenticated peer_id="
B_PEER="$(listener_line 1 | sed -n 's/^authenticated peer_id=\([0-9a-f]*\) first_contact=true$/\1/p')"
[[ ${#B_PEER} == 32 ]] || fail "listener saw '$(listener_line 1)'"
[[ ! -e "$WORK/b/peer.trust" ]] || fail "connector recorded trust without being asked"

# With --record-trust the connecting side stores the listener as verified, once.
expect_connect 0 "authenticated peer_id=$A_PEER first_contact=true" "$WORK/b" "$ADDR" --record-trust
grep -q "^verified $A_PEER" "$WORK/b/peer.trust" || fail "trust file lacks the listener"
expect_connect 0 "authenticated peer_id=$A_PEER first_contact=false" "$WORK/b" "$ADDR" --record-trust
expect_listener 3 "authenticated peer_id=$B_PEER first_contact=true"
expect_listener 4 "authenticated peer_id=$B_PEER first_contact=true"
[[ ! -e "$WORK/a/peer.trust" ]] || fail "the accepting side changed its trust file"

# Refusals, each with its code on both sides.
expect_connect 1 "identity.self_connection" "$WORK/a" "$ADDR"
expect_listener 5 "identity.self_connection"
expect_connect 1 "identity.peer_not_at_address" "$WORK/b" "$ADDR" --expect "$(printf '%064d' 0)"
expect_listener 6 "transport."
expect_connect 1 "transport." "$WORK/b" "$ADDR" --require relay-v1
expect_listener 7 "protocol.unsupported_capability"
expect_connect 1 "transport." "$WORK/b" "$ADDR" --without-certificate
expect_listener 8 "transport.tls_handshake"
expect_connect 1 "transport." "$WORK/b" "$ADDR" --oversize-frame
expect_listener 9 "transport.protocol detail=transport.protocol; protocol_code=protocol.frame_too_large"

# The other way round: b listens, a connects.
stop_listener
start_listener b
expect_connect 0 "authenticated peer_id=$B_PEER first_contact=true" "$WORK/a" "127.0.0.1:$PORT"
expect_listener 1 "authenticated peer_id=$A_PEER first_contact=false"  # b verified a earlier
stop_listener

# A blocked client is told so; the listener refuses it.
"$DEVTOOL" peer-block "$WORK/a" "$WORK/b" | grep -q "^blocked peer_id=$B_PEER$" || fail "peer-block"
start_listener a
expect_connect 1 "identity.device_blocked" "$WORK/b" "127.0.0.1:$PORT"
expect_listener 1 "identity.confirmation_rejected"

# The ranked addresses answer with a list or the no-address code.
rc=0; out="$("$DEVTOOL" addresses)" || rc=$?
[[ "$rc" == 0 || "$out" == "connection.no_local_address" ]] || fail "addresses: $out"
rc=0; out="$("$DEVTOOL" addresses --relay)" || rc=$?
[[ "$rc" == 0 || "$out" == "connection.no_local_address" ]] || fail "addresses --relay: $out"

echo "peer devtool: all checks passed"
