# Sourced by tests that run engines inside one network namespace made for the run: creates
# $NS with its loopback up and a work directory $WORK, and on exit stops every process still
# in the namespace (all started by the test), waits for the pids in $PIDS and removes both.
# Needs root; without it the test skips (exit 77), or fails under CI=true.
NS="$(basename "$0" .sh)"
NS="pv-${NS:0:8}-$$"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in $(ip netns pids "$NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
cannot_set_up() {
  if [[ "${CI:-}" == "true" ]]; then fail "cannot set up the namespace: $*"; fi
  echo "SKIP: cannot set up the namespace: $*"; exit 77
}
in_ns() { ip netns exec "$NS" "$@"; }

ip netns add "$NS" 2>/dev/null || cannot_set_up "ip netns add"
ip -n "$NS" link set lo up
