#!/usr/bin/env bash
# The engine's discovery thread against a real avahi-daemon in a network namespace: refused
# starts, a display-name change restarts the adapter once, a daemon that goes away and comes
# back is retried with back-off until it recovers, and shutdown answers, also during a back-off.
set -euo pipefail
DEVTOOL="$1"
source "$(dirname "$0")/../../testing/netns_harness.sh"
harness_setup

fail() { echo "FAIL: $*"; for f in "$HARNESS_DIR"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

# Starts that fail print their code and detail and exit 1: an unreachable daemon is reported
# before the advertisement is checked.
expect_start_failure() {  # bus address, port, expected line prefix
  local out rc=0
  out="$(DBUS_SYSTEM_BUS_ADDRESS="$1" ip netns exec "$NS_A" "$DEVTOOL" mdns run "$HARNESS_DIR/refused.data" \
    --port "$2" --name refused </dev/null)" || rc=$?
  [[ "$rc" == 1 && "$out" == "$3"* ]] || fail "start with bus $1 port $2: exit $rc, '$out'"
}
expect_start_failure "unix:path=$HARNESS_DIR/no-bus" 0 "failed code=discovery.provider detail=start: "
expect_start_failure "$(bus_of A)" 0 "failed code=discovery.invalid_field detail=advertisement.port: must be non-zero"

# A display-name change restarts the adapter once, and the other side sees the new instance.
start_engine A ea 7001 "First Name"
wait_line ea '^advertising peer_id=' >/dev/null
PA="$(sed -n 's/^advertising peer_id=//p' "$HARNESS_DIR/ea.out")"
send ea "name Second Name"
wait_line ea 'DISCOVERY desktop_provider_restarted reason=advertisement$' >/dev/null
wait_line ea 'DISCOVERY network_changed$' >/dev/null
for _ in $(seq 50); do
  browse_once B | grep -q "^=;[^;]*;IPv4;SecondName-${PA:0:8}-" && break
  sleep 0.2
done
browse_once B | grep -q "^=;[^;]*;IPv4;SecondName-${PA:0:8}-" || fail "new name not seen from B"
send ea refresh

# The daemon goes away: the event stream ends, restarts fail with growing waits, and the
# adapter comes back once the daemon does.
stop_avahi A
wait_line ea 'DISCOVERY desktop_provider_failed code=discovery.provider$' >/dev/null
for _ in $(seq 200); do
  [[ "$(count_lines ea 'desktop_provider_restart_failed reason=provider_failed code=discovery.provider$')" -ge 4 ]] && break
  sleep 0.1
done
[[ "$(count_lines ea 'desktop_provider_restart_failed')" -ge 4 ]] || fail "fewer than four failed restarts"
start_avahi A
wait_line ea 'DISCOVERY desktop_provider_restarted reason=provider_failed$' 400 >/dev/null
[[ "$(count_lines ea 'desktop_provider_restarted reason=advertisement$')" == 1 ]] || fail "the name change restarted more than once"
for _ in $(seq 50); do
  browse_once B | grep -q "^=;[^;]*;IPv4;SecondName-${PA:0:8}-" && break
  sleep 0.2
done
browse_once B | grep -q "^=;[^;]*;IPv4;SecondName-${PA:0:8}-" || fail "not advertised again after the daemon came back"

# Shutdown during a back-off answers true at once.
failed_before="$(count_lines ea 'desktop_provider_restart_failed')"
stop_avahi A
for _ in $(seq 100); do
  [[ "$(count_lines ea 'desktop_provider_restart_failed')" -gt "$failed_before" ]] && break
  sleep 0.1
done
[[ "$(count_lines ea 'desktop_provider_restart_failed')" -gt "$failed_before" ]] || fail "no back-off after the second loss"
send ea shutdown
wait_line ea '^shutdown answer=true$' >/dev/null
wait_exit "${ENGINE_PID[ea]}" 60 || fail "the engine did not exit 0"
grep -q 'DISCOVERY desktop_shutdown_complete$' "$HARNESS_DIR/ea.out" || fail "no shutdown line"
echo "discovery thread netns: passed"
