#!/usr/bin/env bash
# Two engines, each running its own discovery in its own network namespace (own bus and
# avahi-daemon), seen from the other side: instance and host names, address, port, the TXT
# wire order; foreign records that must never be reported beside ones that must; the own
# instance ignored; removal.
set -euo pipefail
DEVTOOL="$1"
TXT_QUERY="${PELVANE_MDNS_TXT_QUERY:?}"
source "$(dirname "$0")/../../testing/netns_harness.sh"
harness_setup

fail() { echo "FAIL: $*"; for f in "$HARNESS_DIR"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }
peer_of() { sed -n 's/^advertising peer_id=\([0-9a-f]\{32\}\)$/\1/p' "$HARNESS_DIR/$1.out"; }
b3_8() { printf '%s' "$1" | b3sum --no-names | cut -c1-8; }

NAME_A="Ann's Desk (2) ✓"
NAME_B="Ноутбук"
start_engine A ea 7001 "$NAME_A"
start_engine B eb 7002 "$NAME_B"
wait_line ea '^advertising peer_id=' >/dev/null
wait_line eb '^advertising peer_id=' >/dev/null
PA="$(peer_of ea)"; PB="$(peer_of eb)"
INSTANCE_A="AnnsDesk2-${PA:0:8}-$(b3_8 "$NAME_A")"
INSTANCE_B="Pelvane-${PB:0:8}-$(b3_8 "$NAME_B")"

# Each engine reports the other with its address and advertised port.
wait_line ea "DISCOVERY resolved peer_id=$PB candidates=$ADDR_B:7002\$" >/dev/null
wait_line eb "DISCOVERY resolved peer_id=$PA candidates=$ADDR_A:7001\$" >/dev/null

# What the other namespace's own daemon sees of A: instance, host name, port, address.
browse="$(in_ns B avahi-browse -rpt _pelvane._tcp)"
grep -q "^=;[^;]*;IPv4;$INSTANCE_A;_pelvane._tcp;local;pelvane-${PA:0:12}.local;[^;]*;7001;" <<<"$browse" \
  || fail "B's daemon does not see $INSTANCE_A on pelvane-${PA:0:12}.local port 7001: $browse"
grep -q "^=;[^;]*;IPv4;$INSTANCE_B;_pelvane._tcp;local;pelvane-${PB:0:12}.local;[^;]*;7002;" <<<"$browse" \
  || fail "the non-ASCII name does not advertise the label Pelvane: $browse"
resolved="$(in_ns B avahi-resolve -4 -n "pelvane-${PA:0:12}.local")"
[[ "$resolved" == "pelvane-${PA:0:12}.local"$'\t'"$ADDR_A" ]] || fail "host name resolves to '$resolved'"
txt="$(in_ns B "$TXT_QUERY" "$ADDR_B" "$INSTANCE_A._pelvane._tcp.local")" || fail "no TXT answer for $INSTANCE_A"
expected_txt="v=1
id=$PA
name=$NAME_A
caps=tls,blake3,files-v1,platform-linux
port=7001"
[[ "$txt" == "$expected_txt" ]] || fail "TXT on the wire:"$'\n'"$txt"

# Foreign records from B. Ids end in the case number; 1x must never be reported, 2x must.
# A key given twice is read from its first record.
publish() { spawn_in_ns B avahi-publish-service "$1" _pelvane._tcp "$2" "${@:3}"; }  # instance, port, txt...
id_for() { printf '00112233445566778899aabbccddee%s' "$1"; }
spawn_in_ns B avahi-publish -a -R "pvloop$$.local" 127.0.0.1
publish "bad v2" 7100 v=2 "id=$(id_for 11)" name=x caps=tls port=7100
publish "bad upper id" 7100 v=1 "id=$(id_for 12 | tr a-f A-F)" name=x caps=tls port=7100
publish "bad port 0" 7100 v=1 "id=$(id_for 13)" name=x caps=tls port=0
publish "bad port plus" 7100 v=1 "id=$(id_for 14)" name=x caps=tls port=+
publish "bad port mismatch" 7100 v=1 "id=$(id_for 15)" name=x caps=tls port=7101
publish "bad empty caps" 7100 v=1 "id=$(id_for 16)" name=x caps= port=7100
publish "bad gapped caps" 7100 v=1 "id=$(id_for 17)" name=x caps=a,,b port=7100
publish "bad no caps" 7100 v=1 "id=$(id_for 18)" name=x port=7100
publish "bad first v" 7100 v=2 v=1 "id=$(id_for 1a)" name=x caps=tls port=7100
spawn_in_ns B avahi-publish-service -H "pvloop$$.local" "bad loopback" _pelvane._tcp 7100 v=1 "id=$(id_for 19)" \
  name=x caps=tls port=7100
# A's daemon has resolved all ten (and the two engines) before the good ones appear.
for _ in $(seq 100); do
  [[ "$(in_ns A avahi-browse -rpt _pelvane._tcp | grep -c '^=')" -ge 12 ]] && break
  sleep 0.2
done
publish "good upper keys" 7200 V=1 "ID=$(id_for 21)" NAME=Upper CAPS=tls PORT=7200
publish "good plus port" 7201 v=1 "id=$(id_for 22)" name=Plus caps=tls port=+7201
publish "good first v" 7202 v=1 v=2 "id=$(id_for 23)" name=First caps=tls port=7202
wait_line ea "DISCOVERY resolved peer_id=$(id_for 21) candidates=$ADDR_B:7200\$" >/dev/null
wait_line ea "DISCOVERY resolved peer_id=$(id_for 22) candidates=$ADDR_B:7201\$" >/dev/null
wait_line ea "DISCOVERY resolved peer_id=$(id_for 23) candidates=$ADDR_B:7202\$" >/dev/null
if grep -E "peer_id=(00112233445566778899aabbccddee1|00112233445566778899AABBCCDDEE1)" "$HARNESS_DIR/ea.out"; then
  fail "a record that breaks a rule was reported"
fi
! grep -q "resolved peer_id=$PA" "$HARNESS_DIR/ea.out" || fail "A reported its own instance"

# B leaves: its shutdown answers true and A sees the instance removed.
send eb shutdown
wait_line eb '^shutdown answer=true$' >/dev/null
wait "${ENGINE_PID[eb]}" || fail "B did not exit 0"
wait_line ea "DISCOVERY removed instance=$INSTANCE_B._pelvane._tcp.local\$" >/dev/null
send ea shutdown
wait_line ea '^shutdown answer=true$' >/dev/null
echo "mdns netns: passed"
