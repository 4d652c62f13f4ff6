#!/usr/bin/env bash
# Pairing between engine processes inside a network namespace made for this run, so that
# connect links can carry an address that is not loopback (10.78.0.1 on the namespace's lo).
# Each engine has its own data directory; rows are read from the real database files.
set -euo pipefail
DEVTOOL="$1"
source "$(dirname "$0")/../../testing/netns_single.sh"
source "$(dirname "$0")/../../testing/output_checks.sh"
port_of() { sed -n 's/^listening port=//p' "$WORK/$1.out"; }
# "origin|addr,addr" of the saved device in a data directory ("" when there is none).
row() {
  sqlite3 "$WORK/$1/pelvane.sqlite3" \
    "select origin || '|' || replace(addresses, char(10), ',') from manual_devices where hex(device_id) = upper('$2')"
}
expect_row() {  # dir, device id, expected
  local got; got="$(row "$1" "$2")"
  [[ "$got" == "$3" ]] || fail "$1's row of ${2:0:12}: '$got', expected '$3'"
}
serve() {  # name, data dir, extra arguments...
  local name="$1" dir="$2"; shift 2
  # Not through a function: $! must be the engine process itself.
  ip netns exec "$NS" "$DEVTOOL" serve "$WORK/$dir" --bind 0.0.0.0 "$@" > "$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  wait_for "$name" "^listening port="
}
stop() { kill "${PIDS[-1]}"; wait "${PIDS[-1]}" 2>/dev/null || true; unset 'PIDS[-1]'; }
pair() {  # output name, data dir, arguments...; the exit code goes to $WORK/<name>.rc
  local name="$1" dir="$2"; shift 2
  local rc=0
  in_ns "$DEVTOOL" pair "$WORK/$dir" "$@" > "$WORK/$name.out" 2>&1 || rc=$?
  echo "$rc" > "$WORK/$name.rc"
}
exit_code() { cat "$WORK/$1.rc"; }

ip -n "$NS" addr add 10.78.0.1/32 dev lo
IP=10.78.0.1
REFUSED=$IP:1

# ---- a first pairing: the winner first, the route's other candidate kept, a reverse row ----
serve b b
PB="$(port_of b)"; B_ID="$(device_id b)"
pair first a "$REFUSED,$IP:$PB"
[[ "$(exit_code first)" == 0 ]] || fail "first pairing: $(cat "$WORK/first.out")"
PA="$(port_of first)"; A_ID="$(device_id a)"
has first "^paired peer_id=${B_ID:0:32} address=$IP:$PB$"
has first "PAIR saved peer_id=${B_ID:0:32} addresses=2 evicted=0$"
expect_row a "$B_ID" "added|$IP:$PB,$REFUSED"
# The other side remembers the pairing device at its announced port, not its source port.
wait_for b "PAIR saved peer_id=${A_ID:0:32} addresses=1 evicted=0$"
expect_row b "$A_ID" "reverse|$IP:$PA"
# Pairing trusts nobody.
for dir in a b; do
  [[ ! -e "$WORK/$dir/peer.trust" ]] || fail "$dir wrote peer.trust"
  [[ "$(sqlite3 "$WORK/$dir/pelvane.sqlite3" 'select count(*) from devices')" == 0 ]] || fail "$dir stored a device"
done
stop

# ---- origins: a reconnect keeps "reverse", a first pairing makes it "added" ----
serve a_serves a --port "$PA"
[[ "$(port_of a_serves)" == "$PA" ]] || fail "a did not get its port back"
pair keep b "$IP:$PA" --reconnect --expect "$A_ID"
[[ "$(exit_code keep)" == 0 ]] || fail "reconnect: $(cat "$WORK/keep.out")"
expect_row b "$A_ID" "reverse|$IP:$PA"
pair added b "$IP:$PA,$REFUSED"
[[ "$(exit_code added)" == 0 ]] || fail "second pairing: $(cat "$WORK/added.out")"
expect_row b "$A_ID" "added|$IP:$PA,$REFUSED"
# b's pairings reach a as reverse contacts; a's own row stays "added".
PB2="$(port_of added)"
wait_for a_serves "PAIR saved peer_id=${B_ID:0:32} addresses=[0-9] evicted=0$"
[[ "$(row a "$B_ID")" == added\|* ]] || fail "a's row went back to reverse: $(row a "$B_ID")"
[[ "$(row a "$B_ID")" == *"$IP:$PB2"* ]] || fail "a's row lacks b's announced port: $(row a "$B_ID")"
stop

# ---- another device at a saved address ----
serve c c --port "$PA"
C_ID="$(device_id c)"
pair impostor_first b "$IP:$PA" --expect "$A_ID"
[[ "$(exit_code impostor_first)" == 1 ]] || fail "impostor accepted: $(cat "$WORK/impostor_first.out")"
has impostor_first "PAIR handshake_failed target_id=fallback-[0-9a-f]\{32\} code=identity.peer_not_at_address$"
has impostor_first "^failed code=identity.peer_not_at_address$"
lacks impostor_first "address_forgotten"
expect_row b "$A_ID" "added|$IP:$PA,$REFUSED"
pair impostor b "$IP:$PA" --reconnect --expect "$A_ID"
has impostor "PAIR reconnect_handshake_failed target_id=fallback-[0-9a-f]\{32\} code=identity.peer_not_at_address$"
has impostor "PAIR address_forgotten peer_id=${A_ID:0:32} remaining=1$"
expect_row b "$A_ID" "added|$REFUSED"

# ---- by connect link ----
link() { in_ns "$DEVTOOL" link build "$WORK/$1" --addresses "$2"; }
pair by_link d "$(link c "$IP:$PA")"
[[ "$(exit_code by_link)" == 0 ]] || fail "link pairing: $(cat "$WORK/by_link.out")"
has by_link "^paired peer_id=${C_ID:0:32} address=$IP:$PA$"
expect_row d "$C_ID" "added|$IP:$PA"
# A link whose device does not answer there: whoever answers is refused and nothing is saved.
pair wrong_link e "$(link a "$IP:$PA")"
has wrong_link "PAIR handshake_failed target_id=fallback-[0-9a-f]\{32\} code=identity.peer_not_at_address$"
has wrong_link "^failed code=identity.peer_not_at_address$"
[[ "$(sqlite3 "$WORK/e/pelvane.sqlite3" 'select count(*) from manual_devices')" == 0 ]] || fail "wrong_link saved"
# A link is never dialled at loopback.
pair loopback_link e "$(link c "127.0.0.1:$PA")"
has loopback_link "^failed code=connection.peer_unreachable$"
# Nobody there.
pair nobody e "$REFUSED"
has nobody "PAIR handshake_failed target_id=fallback-[0-9a-f]\{32\} code=connection.peer_unreachable$"
[[ "$(exit_code nobody)" == 1 ]] || fail "nobody: exit $(exit_code nobody)"

# Bad targets answer with their link code and start no engine; bad flags are usage errors.
pair bad_link f "pelvane://connect/nothing"
has bad_link "^failed code=connection.qr_"
pair bad_address f "10.78.0.1"
has bad_address "^failed code=connection.invalid_address$"
[[ ! -e "$WORK/f" ]] || fail "a bad target started an engine"
for args in "pair $WORK/x" "pair $WORK/x $REFUSED --expect ab" "pair $WORK/x $REFUSED --bogus"; do
  rc=0; $DEVTOOL $args > /dev/null 2>&1 || rc=$?
  [[ "$rc" == 2 ]] || fail "'$args' exited $rc"
done

echo "pair: all checks passed"
