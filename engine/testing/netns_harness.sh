# Sourced by tests that need multicast: two network namespaces joined by a veth pair, each
# with its own throw-away system bus and avahi-daemon (never in the root namespace). Names
# carry the pid; everything started is stopped by pid and the namespaces are deleted on exit.
#
#   harness_setup              creates $NS_A/$NS_B ($ADDR_A/$ADDR_B on $IF_A/$IF_B), buses, daemons
#   in_ns A|B COMMAND...       runs a command in a namespace against its bus
#   spawn_in_ns A|B COMMAND... the same in the background (output dropped); pid in $SPAWNED
#   start_avahi A|B, stop_avahi A|B
#   harness_cleanup            (trap EXIT) stops everything and removes the namespaces
#
# Needs root. A harness that cannot be built (or a daemon that does not come back mid-test) skips
# the test with exit 77, ctest's skip code; under CI=true it fails instead.

HARNESS_ID="pv$$"
NS_A="${HARNESS_ID}a"; NS_B="${HARNESS_ID}b"
IF_A="${HARNESS_ID}a"; IF_B="${HARNESS_ID}b"
ADDR_A=10.213.0.1; ADDR_B=10.213.0.2
HARNESS_DIR=""
declare -A AVAHI_PID=() BUS_PID=()
HARNESS_PIDS=()

harness_skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: harness: $*"; exit 1; fi
  echo "SKIP: harness: $*"; exit 77
}

harness_cleanup() {
  local pid
  for pid in "${HARNESS_PIDS[@]}" "${AVAHI_PID[@]}" "${BUS_PID[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${HARNESS_PIDS[@]}" "${AVAHI_PID[@]}" "${BUS_PID[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$NS_A" 2>/dev/null || true
  ip netns del "$NS_B" 2>/dev/null || true
  [[ -n "$HARNESS_DIR" ]] && rm -rf "$HARNESS_DIR"
  return 0
}

ns_of() { [[ "$1" == A ]] && echo "$NS_A" || echo "$NS_B"; }
bus_of() { echo "unix:path=$HARNESS_DIR/$1/bus"; }

in_ns() {
  local side="$1"; shift
  DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$side")" ip netns exec "$(ns_of "$side")" "$@"
}

# One-shot browse of the side's daemon; bounded, since a daemon busy restarting may never say
# "all for now".
browse_once() { in_ns "$1" timeout 10 avahi-browse -rpt _pelvane._tcp; }

# Runs in the current shell, so $! is the command itself and cleanup can stop it by pid.
spawn_in_ns() {
  local side="$1"; shift
  DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$side")" ip netns exec "$(ns_of "$side")" "$@" >/dev/null 2>&1 &
  SPAWNED=$!
  HARNESS_PIDS+=("$SPAWNED")
}

start_avahi() {
  local side="$1"
  DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$side")" ip netns exec "$(ns_of "$side")" sh -c \
    "mount -t tmpfs none /run && mkdir /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot -f '$HARNESS_DIR/$side/avahi.conf'" \
    >"$HARNESS_DIR/$side/avahi.log" 2>&1 &
  AVAHI_PID[$side]=$!
  local _
  for _ in $(seq 100); do
    if grep -q "Server startup complete" "$HARNESS_DIR/$side/avahi.log" 2>/dev/null; then return 0; fi
    kill -0 "${AVAHI_PID[$side]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$HARNESS_DIR/$side/avahi.log"
  harness_skip "avahi-daemon in $side did not start"
}

stop_avahi() {
  local side="$1" _
  kill "${AVAHI_PID[$side]}" 2>/dev/null || true
  # A daemon stuck on its bus must not hold the test until its time limit.
  for _ in $(seq 100); do kill -0 "${AVAHI_PID[$side]}" 2>/dev/null || break; sleep 0.1; done
  kill -9 "${AVAHI_PID[$side]}" 2>/dev/null || true
  wait "${AVAHI_PID[$side]}" 2>/dev/null || true
  unset "AVAHI_PID[$side]"
}

# Waits up to SECONDS for a process of ours to exit and gives its status; one that does not exit
# has its threads' stacks printed (gdb) and is killed, status 124.
wait_exit() {  # pid, seconds
  local _
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return; }
    sleep 0.1
  done
  echo "process $1 did not exit within $2 s; its threads:"
  local child; child="$(pgrep -P "$1" | head -1)"
  command -v gdb >/dev/null && gdb -p "${child:-$1}" -batch -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' | head -200
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 124
}

harness_setup() {
  [[ $(id -u) == 0 ]] || harness_skip "needs root"
  for tool in ip dbus-daemon avahi-daemon avahi-browse avahi-publish-service; do
    command -v "$tool" >/dev/null || harness_skip "$tool is missing"
  done
  HARNESS_DIR="$(mktemp -d "/tmp/pelvane-netns-$$-XXXX")"
  trap harness_cleanup EXIT
  trap 'exit 1' INT TERM
  ip netns add "$NS_A" && ip netns add "$NS_B" || harness_skip "cannot create namespaces"
  ip link add "$IF_A" type veth peer name "$IF_B" || harness_skip "cannot create a veth pair"
  ip link set "$IF_A" netns "$NS_A" && ip link set "$IF_B" netns "$NS_B"
  ip -n "$NS_A" addr add "$ADDR_A/24" dev "$IF_A" && ip -n "$NS_B" addr add "$ADDR_B/24" dev "$IF_B"
  ip -n "$NS_A" link set lo up && ip -n "$NS_B" link set lo up
  ip -n "$NS_A" link set "$IF_A" up && ip -n "$NS_B" link set "$IF_B" up || harness_skip "cannot raise the links"
  local side iface
  for side in A B; do
    iface=$([[ $side == A ]] && echo "$IF_A" || echo "$IF_B")
    mkdir -p "$HARNESS_DIR/$side"
    cat >"$HARNESS_DIR/$side/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$HARNESS_DIR/$side/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
    cat >"$HARNESS_DIR/$side/avahi.conf" <<CONF
[server]
host-name=${HARNESS_ID}${side,,}
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    dbus-daemon --config-file="$HARNESS_DIR/$side/bus.conf" --nofork --nopidfile >"$HARNESS_DIR/$side/bus.log" 2>&1 &
    BUS_PID[$side]=$!
  done
  for _ in $(seq 50); do
    [[ -S "$HARNESS_DIR/A/bus" && -S "$HARNESS_DIR/B/bus" ]] && break
    sleep 0.1
  done
  [[ -S "$HARNESS_DIR/A/bus" && -S "$HARNESS_DIR/B/bus" ]] || harness_skip "dbus-daemon did not start"
  start_avahi A
  start_avahi B
}

# Starts `pelvane-devtool mdns run` in a namespace with its stdin on a fifo; sets
# ENGINE_PID[$name], ENGINE_IN[$name] (a writable fd) and the output file $HARNESS_DIR/$name.out.
declare -A ENGINE_PID=() ENGINE_IN=()
start_engine() {  # side, name, port, display name
  local side="$1" name="$2" port="$3" display="$4" fd
  mkfifo "$HARNESS_DIR/$name.in"
  DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$side")" ip netns exec "$(ns_of "$side")" \
    "$DEVTOOL" mdns run "$HARNESS_DIR/$name.data" --port "$port" --name "$display" \
    <"$HARNESS_DIR/$name.in" >"$HARNESS_DIR/$name.out" 2>&1 &
  ENGINE_PID[$name]=$!
  HARNESS_PIDS+=("$!")
  exec {fd}>"$HARNESS_DIR/$name.in"
  ENGINE_IN[$name]=$fd
}

send() { echo "$2" >&"${ENGINE_IN[$1]}"; }

# Waits until the engine's output has a line matching the pattern (grep -E); prints it.
wait_line() {  # name, pattern, [tries of 0.1 s, default 300]
  local _
  for _ in $(seq "${3:-300}"); do
    if grep -E -m1 "$2" "$HARNESS_DIR/$1.out" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: $1 never printed /$2/"; echo "--- $1 output:"; cat "$HARNESS_DIR/$1.out"; exit 1
}

count_lines() { grep -E -c "$2" "$HARNESS_DIR/$1.out" 2>/dev/null || true; }
