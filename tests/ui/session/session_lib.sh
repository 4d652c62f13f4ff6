# Shared by the session tests of this folder (sourced): the namespace with a private address, the
# private session bus, and inside them Xvfb, the accessibility bus, the fake settings portal and
# notification server. The caller sets BIN, HERE and PY first.

skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}

# session_enter NS ADDR SCRIPT: runs SCRIPT again inside a new namespace NS holding ADDR and a
# private session bus, then exits with its status. Inside (PELVANE_SESSION_INNER=1) it returns.
session_enter() {
  [[ "${PELVANE_SESSION_INNER:-}" == 1 ]] && return 0
  local ns="$1" addr="$2" script="$3"
  [[ $(id -u) == 0 ]] || skip "needs root for the network namespace"
  for tool in Xvfb xdpyinfo dbus-run-session xdotool /usr/bin/convert /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || skip "missing $tool"
  done
  "$PY" -c 'import dbus, gi; gi.require_version("Atspi", "2.0")' 2>/dev/null || skip "missing python3-dbus or python3-pyatspi"
  SESSION_NS="$ns"
  trap 'ip netns del "$SESSION_NS" 2>/dev/null || true' EXIT
  ip netns add "$ns" || skip "cannot create a namespace"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add "${ns}a" type veth peer name "${ns}b" || skip "cannot create a veth pair"
  ip -n "$ns" addr add "$addr/24" dev "${ns}a" || skip "cannot add a private address"
  ip -n "$ns" link set "${ns}a" up && ip -n "$ns" link set "${ns}b" up || skip "cannot raise the veth pair"
  local status
  set +e
  PELVANE_SESSION_INNER=1 ip netns exec "$ns" dbus-run-session -- bash "$script" "$BIN"
  status=$?
  set -e
  exit "$status"
}

# Inside: WORK, PIDS and the clean-up (PELVANE_SESSION_KEEP=1 keeps WORK), fail, and the desktop
# services; wait_started NAME... waits for each service's first line in WORK/NAME.out.
session_desktop() {
  WORK="$(mktemp -d)"
  PIDS=()
  trap session_cleanup EXIT
  export XDG_RUNTIME_DIR="$WORK/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"

  # X server on a free display.
  exec 5>"$WORK/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.err" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 600); do [[ -s "$WORK/display" ]] && break; sleep 0.1; done
  [[ -s "$WORK/display" ]] || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$WORK/display")"
  timeout 60 xdpyinfo >/dev/null 2>&1 || fail "Xvfb on $DISPLAY does not answer"

  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/atspi.err" 2>&1 &
  PIDS+=($!)
  # The accessibility registry starts on first use: started now, before any program registers
  # with it (a registration that waits on a slow start gets no reply and is never retried).
  local end=$((SECONDS + 120))
  until grep -q "SpiRegistry daemon is running" "$WORK/atspi.err" 2>/dev/null; do
    ((SECONDS < end)) || fail "the accessibility registry did not start"
    timeout 30 "$PY" -W ignore "$HERE/atspi_driver.py" dump >/dev/null 2>&1 || true
    sleep 0.2
  done
  # The portal's appearance changes through fd 6.
  mkfifo "$WORK/portal.in"
  "$PY" "$HERE/fake_portal.py" light <"$WORK/portal.in" >"$WORK/portal.out" 2>"$WORK/portal.err" &
  PIDS+=($!)
  exec 6>"$WORK/portal.in"
  "$PY" "$HERE/fake_notifications.py" "$WORK/notifications.log" >"$WORK/notify.out" 2>"$WORK/notify.err" &
  PIDS+=($!)
}

session_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "${PELVANE_SESSION_KEEP:-}" ]]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}

fail() {
  {
    echo "FAIL: $*"
    for f in "$WORK"/*.out "$WORK"/*.err "$WORK"/notifications.log; do [[ -f "$f" ]] && { echo "--- $f"; tail -40 "$f"; }; done
    [[ -f "$WORK/dump.txt" ]] && { echo "--- accessibility tree"; cat "$WORK/dump.txt"; }
    # Where a program that is still running waits: a start that never ends shows its stacks.
    local pid
    for pid in "${PIDS[@]}"; do
      kill -0 "$pid" 2>/dev/null && command -v gdb >/dev/null || continue
      echo "--- threads of $(cat "/proc/$pid/comm" 2>/dev/null) ($pid)"
      timeout 60 gdb -p "$pid" -batch -ex 'thread apply all bt 25' 2>/dev/null | grep -E '^(Thread|#)' | head -300
    done
  } >&2
  exit 1
}

# wait_x_ready NAME PID [START...]: waits for the X program's ready line (START... is not used).
# A program that never becomes ready is a window that never opens: the test fails, showing whether
# the X server still answers, both ends of the program's X connections (a request the server never
# read stays in its end's queue) and, from fail, the stacks of every program still running.
wait_x_ready() {
  local name="$1" pid="$2" limit="${PELVANE_SESSION_READY_WAIT:-${WAIT_S:-120}}"
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    grep -q '^ready ' "$WORK/$name.out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "$name ended before it was ready"
    sleep 0.1
  done
  x_connection_report "$name" "$pid" >&2
  fail "$name never printed /^ready / in $limit s"
}

# x_connection_report NAME PID: the X server's answer to a new client, and each X connection of
# PID's processes with the queue of both ends, the server's end marked by its socket path.
x_connection_report() {
  local name="$1" pid="$2" pids
  echo "--- $name ($pid) and the X server $DISPLAY"
  if timeout 20 xdpyinfo >/dev/null 2>&1; then
    echo "the X server answers a new client"
  else
    echo "the X server does not answer a new client within 20 s"
  fi
  pids="$(process_tree "$pid")"
  local p t
  for p in $pids; do
    echo "process $p ($(cat "/proc/$p/comm" 2>/dev/null)), its threads waiting in:" \
      "$(for t in /proc/"$p"/task/*; do cat "$t/wchan" 2>/dev/null; echo; done | sort | uniq -c | xargs)"
  done
  command -v ss >/dev/null || { echo "(no ss: connection queues not shown)"; return 0; }
  # Unix sockets: netid state recv-q send-q local-address local-inode peer-address peer-inode users
  ss -xpn 2>/dev/null | awk -v pids=" $(echo $pids)" '
    { line[NR] = $0; local_inode[NR] = $6; peer_inode[NR] = $8; path[$6] = $5; row_of[$6] = NR
      split($0, u, "pid="); owner[NR] = u[2] + 0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (index(pids " ", " " owner[i] " ") == 0) continue
        peer = peer_inode[i]
        if (!(peer in row_of) || path[peer] !~ /X11-unix/) continue
        split(line[i], c, /[ \t]+/); split(line[row_of[peer]], s, /[ \t]+/)
        printf "X connection: client end recv-q %s send-q %s; server end (%s) recv-q %s send-q %s\n",
          c[3], c[4], path[peer], s[3], s[4]
        if (s[3] > 0) printf "  the X server has not read %s bytes this program sent it\n", s[3]
        if (c[3] > 0) printf "  this program has not read %s bytes the X server sent it\n", c[3]
        found = 1
      }
      if (!found) print "no X connection is open"
    }'
}

# process_tree PID: PID and every process below it.
process_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1" 2>/dev/null); do process_tree "$child"; done
}

wait_started() {
  local f
  for f in "$@"; do
    for _ in $(seq 600); do [[ -s "$WORK/$f.out" ]] && break; sleep 0.1; done
    [[ -s "$WORK/$f.out" ]] || fail "$f did not start"
  done
}

# ---- driving the programs (after session_enter, inside the namespace) ----
# Every wait is bounded by time, generously: a loaded machine may take long for each turn.
WAIT_S=${PELVANE_SESSION_WAIT:-120}
export PELVANE_SESSION_WAIT=$WAIT_S
declare -A IN=()
# start NAME COMMAND...: runs COMMAND with its own support and downloads folders, reading the
# lines `say NAME ...` writes and printing to $WORK/NAME.out.
start() {
  local name="$1"; shift
  mkdir -p "$WORK/$name/downloads"
  rm -f "$WORK/$name.in" && mkfifo "$WORK/$name.in"
  "$@" --support "$WORK/$name/support" --downloads "$WORK/$name/downloads" \
    <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  LAST_PID=$!
  PIDS+=($!)
  local fd
  exec {fd}>"$WORK/$name.in"
  IN[$name]=$fd
}
# shellcheck source=../../lib/line_driver.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/line_driver.sh"
until_ok() {
  local end=$((SECONDS + WAIT_S))
  while ((SECONDS < end)); do "$@" && return 0; sleep 0.2; done
  return 1
}
a11y() { "$PY" -W ignore "$HERE/atspi_driver.py" "$@"; }
dump() { a11y dump >"$WORK/dump.txt" 2>&1 || true; }
a11y_press() { a11y "$@" >/dev/null || { dump; fail "cannot press: $*"; }; }
# A catalogue text in MSG_LANG (default English).
msg() { "$BIN/pelvane-uitool" msg "${MSG_LANG:-en}" "$1"; }

# reachable PREFIX WHAT [PATTERN]: whether every text the window (a) shows under its first shown
# item or open dialog whose object name starts with PREFIX is held by an accessible object with a
# role, tried again while the names settle; PATTERN (grep -F) must be among the texts. Uses the
# caller's ask, until_ok, a11y and dump.
reachable() {
  reach_once() {
    local before
    before="$(wc -l <"$WORK/a.out")"
    ask a "texts $1" '^texts [0-9]+$' >/dev/null
    tail -n +"$((before + 1))" "$WORK/a.out" | grep '^text ' >"$WORK/shown.txt" || true
    [[ -z "${3:-}" ]] || grep -qF -- "$3" "$WORK/shown.txt" || { echo "'$3' not shown yet" >"$WORK/reach.txt"; return 1; }
    a11y reachable "$WORK/shown.txt" >"$WORK/reach.txt" 2>&1
  }
  until_ok reach_once "$@" || { dump; cat "$WORK/reach.txt" >&2; fail "$2: texts unreachable over AT-SPI"; }
  echo "session: $2: $(tail -1 "$WORK/reach.txt")"
}

# states_of ROLE NAME DESCRIPTION: the states of the first showing accessible object of that role
# and name (and description; "-" for any). enabled_state ... and disabled_state ...: whether it
# reads enabled and sensitive, or neither.
states_of() {
  a11y dump >"$WORK/states.txt" 2>&1 || true
  awk -F'|' -v r="$1" -v n="$2" -v d="$3" \
    '!found && $1 == r && $2 == n && (d == "-" || $3 == d) && $4 ~ /(^|,)showing(,|$)/ { print $4; found = 1 }' \
    "$WORK/states.txt"
}
enabled_state() { local s; s=",$(states_of "$@"),"; [[ "$s" == *",enabled,"* && "$s" == *",sensitive,"* ]]; }
disabled_state() { local s; s="$(states_of "$@")"; [[ -n "$s" && ",$s," != *",enabled,"* && ",$s," != *",sensitive,"* ]]; }
