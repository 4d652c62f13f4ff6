#!/usr/bin/env bash
# Relayed transfers between engines that cannot reach each other. Namespaces A and B each
# have a link to R only (R does not forward): A sends a file to B through R's relay server.
# Then A runs the relay server itself; a link from B to A is added whose connections towards
# B are dropped, so B reaches A but A never reaches B: A sends through its own relay ("local").
set -euo pipefail
DEVTOOL="$1"
ID=$$
NS_A="pvra$ID"; NS_R="pvrr$ID"; NS_B="pvrb$ID"
NAMESPACES=("$NS_A" "$NS_R" "$NS_B")
WAIT_TRIES=400
source "$(dirname "$0")/../../testing/run_harness.sh"

link() {  # namespace 1, address 1, namespace 2, address 2 (a /24 each side)
  local one="pv$ID$RANDOM" two="pv$ID$RANDOM"
  ip link add "$one" type veth peer name "$two" || skip "cannot create a veth pair"
  ip link set "$one" netns "$1"; ip link set "$two" netns "$3"
  ip -n "$1" addr add "$2/24" dev "$one"; ip -n "$3" addr add "$4/24" dev "$two"
  ip -n "$1" link set "$one" up; ip -n "$3" link set "$two" up
}
link "$NS_A" 10.218.1.1 "$NS_R" 10.218.1.2
link "$NS_B" 10.218.2.1 "$NS_R" 10.218.2.2

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }
spawn() {  # namespace, output name, devtool arguments...
  local ns="$1" name="$2"; shift 2
  ip netns exec "$ns" "$DEVTOOL" "$@" > "$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  SPAWNED=$!
}
stop() { kill -TERM "$1"; wait "$1" || fail "a devtool ended with $? on SIGTERM"; }
field() { sed -n "s/.*$2=\([^ ]*\).*/\1/p" <<< "$1" | head -n1; }

head -c $((3 * 1024 * 1024 + 7)) /dev/urandom > "$WORK/first.bin"
head -c $((1024 * 1024 + 3)) /dev/urandom > "$WORK/second.bin"

# ---- through a third engine's relay ----
spawn "$NS_R" r relay-serve "$WORK/r"
R_PID=$SPAWNED
wait_line r '^ready$' >/dev/null
LINK="$(sed -n 's/^relay link=//p' "$WORK/r.out")"
[[ -n "$LINK" ]] || fail "relay-serve printed no link"
wait_line r 'ENGINE ready local_id=' >/dev/null
R_ID="$("$DEVTOOL" identity "$WORK/r")"

in_ns "$NS_A" "$DEVTOOL" relay-join "$WORK/a" "$LINK" > "$WORK/a-join.out" 2>&1 || fail "A could not join R"
grep -q "^joined relay=$R_ID name=relay addresses=10.218.1.2:" "$WORK/a-join.out" || fail "A's joined line"
in_ns "$NS_B" "$DEVTOOL" relay-join "$WORK/b" "$LINK" > "$WORK/b-join.out" 2>&1 || fail "B could not join R"
# Joining by a plain address of a relay that requires its join code sends no code and fails.
in_ns "$NS_B" "$DEVTOOL" relay-join "$WORK/c" "10.218.2.2:$(sed -n 's/.*listener_port=\([0-9]*\).*/\1/p' "$WORK/r.out" | head -n1)" \
  > "$WORK/c-join.out" 2>&1 && fail "a join without the code succeeded"
grep -qx "join_failed code=relayUnavailable" "$WORK/c-join.out" || fail "join without the code"

spawn "$NS_B" b relay-node "$WORK/b" --recv "$WORK/b-recv"
B_PID=$SPAWNED
wait_line b 'ENGINE ready local_id=' >/dev/null
B_ID="$("$DEVTOOL" identity "$WORK/b")"
wait_line b "RELAY_CLI connected relay=${R_ID:0:12} " >/dev/null

in_ns "$NS_A" timeout 90 "$DEVTOOL" relay-send "$WORK/a" "$B_ID" "$WORK/first.bin" > "$WORK/a.out" 2>&1 \
  || fail "the send through R failed"
[[ "$(tail -n1 "$WORK/a.out")" == "transfer status=completed code=none" ]] || fail "A's last line"
grep -q "RELAY_ROUTE using_relay peer=${B_ID:0:12} relay=${R_ID:0:12}" "$WORK/a.out" || fail "A's using_relay line"
grep -Eq "RELAY_CLI tunnel_dial tunnel_id=[0-9a-f]{8} role=initiator peer=${B_ID:0:12} rtt_ms=[0-9]+ ok=true stage=tls$" \
  "$WORK/a.out" || fail "A's tunnel-dial line"
wait_line b "RELAY_CLI tunnel_dial tunnel_id=[0-9a-f]{8} role=responder peer=[0-9a-f]{12} rtt_ms=[0-9]+ ok=true stage=tls skip_reverse_manual=true" >/dev/null
wait_line b "RECV tcp_accepted actual_peer=10\.218\.2\.2:[0-9]+ relayed=true" >/dev/null
wait_line b "RECV authenticated peer_id=[0-9a-f]{32} actual_peer=10\.218\.2\.2:[0-9]+ relayed=true; awaiting offer" >/dev/null
for _ in $(seq 100); do cmp -s "$WORK/first.bin" "$WORK/b-recv/first.bin" && break; sleep 0.1; done
cmp "$WORK/first.bin" "$WORK/b-recv/first.bin" || fail "B's copy differs"
grep -q "RELAY_TUN paired" "$WORK/r.out" || fail "R never paired the legs"
stop "$B_PID"
stop "$R_PID"

# ---- through the sender's own relay server ----
link "$NS_A" 10.218.3.1 "$NS_B" 10.218.3.2
B_PORT="$(sed -n 's/^ready listener_port=//p' "$WORK/b.out")"
in_ns "$NS_B" nft add table inet pvtest || skip "no nft"
in_ns "$NS_B" nft add chain inet pvtest input '{ type filter hook input priority 0; }'
in_ns "$NS_B" nft add rule inet pvtest input ip saddr 10.218.3.1 tcp flags '&' '(syn | ack)' == syn drop

spawn "$NS_A" a-serve relay-serve "$WORK/a"
A_SERVE=$SPAWNED
wait_line a-serve '^ready$' >/dev/null
A_LINK="$(sed -n 's/^relay link=//p' "$WORK/a-serve.out")"
wait_line a-serve 'ENGINE ready local_id=' >/dev/null
A_ID="$("$DEVTOOL" identity "$WORK/a")"
in_ns "$NS_B" "$DEVTOOL" relay-join "$WORK/b" "$A_LINK" > "$WORK/b-join2.out" 2>&1 || fail "B could not join A"
grep -q "^joined relay=$A_ID " "$WORK/b-join2.out" || fail "B's second joined line"
stop "$A_SERVE"

spawn "$NS_B" b2 relay-node "$WORK/b" --recv "$WORK/b-recv"
B_PID=$SPAWNED
in_ns "$NS_A" timeout 90 "$DEVTOOL" relay-send "$WORK/a" "$B_ID" "$WORK/second.bin" > "$WORK/a2.out" 2>&1 \
  || fail "the send through A's own relay failed"
[[ "$(tail -n1 "$WORK/a2.out")" == "transfer status=completed code=none" ]] || fail "A's last line (local)"
grep -q "RELAY_ROUTE using_relay peer=${B_ID:0:12} relay=local" "$WORK/a2.out" || fail "A's local using_relay line"
wait_line b2 "RELAY_CLI tunnel_dial tunnel_id=[0-9a-f]{8} role=responder peer=${A_ID:0:12} rtt_ms=[0-9]+ ok=true stage=tls skip_reverse_manual=true" >/dev/null
wait_line b2 "RECV tcp_accepted actual_peer=10\.218\.3\.1:[0-9]+ relayed=true" >/dev/null
for _ in $(seq 100); do cmp -s "$WORK/second.bin" "$WORK/b-recv/second.bin" && break; sleep 0.1; done
cmp "$WORK/second.bin" "$WORK/b-recv/second.bin" || fail "B's second copy differs"
# A never reached B directly: B's listener saw no connection from A's address other than relayed ones.
[[ -z "$B_PORT" ]] || ! grep -E "RECV tcp_accepted actual_peer=10\.218\.3\.1:[0-9]+$" "$WORK/b2.out" || fail "A reached B directly"
stop "$B_PID"
echo "relay netns: all checks passed"
