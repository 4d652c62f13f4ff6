# Sourced by the devtool shell tests (with the devtool path as $1): a temporary work directory,
# one peer-listen process at a time, and cleanup on exit.
DEVTOOL="$1"
WORK="$(mktemp -d)"
LISTENER_PID=""
cleanup() {
  if [[ -n "$LISTENER_PID" ]]; then kill "$LISTENER_PID" 2>/dev/null || true; wait "$LISTENER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- listener output:"; cat "$WORK/listen.out" 2>/dev/null || true; exit 1; }

start_listener() {  # data directory, default a
  : > "$WORK/listen.out"
  "$DEVTOOL" peer-listen "$WORK/${1:-a}" > "$WORK/listen.out" 2>&1 &
  LISTENER_PID=$!
  for _ in $(seq 100); do
    PORT="$(sed -n 's/^listening port=//p' "$WORK/listen.out")"
    [[ -n "$PORT" ]] && return 0
    sleep 0.1
  done
  fail "listener did not start"
}

stop_listener() { kill "$LISTENER_PID"; wait "$LISTENER_PID" 2>/dev/null || true; LISTENER_PID=""; }
