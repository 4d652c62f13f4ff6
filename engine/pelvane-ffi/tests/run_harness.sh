# Sourced by the `pelvane-devtool run` namespace tests: a namespace NS with loopback and the
# private address ADDR (both set by the caller), engines a and b fed through FIFOs, and helpers
# that wait for their lines. Observations of loopback addresses are refused, hence ADDR.
WORK="$(mktemp -d)"
PIDS=()
skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
[[ $(id -u) == 0 ]] || skip "needs root"
ip netns add "$NS" || skip "cannot create a namespace"
ip -n "$NS" link set lo up
ip -n "$NS" addr add "$ADDR/32" dev lo || skip "cannot add a private address"

fail() { { echo "FAIL: $*"; for f in "$WORK"/*.out; do echo "--- $f"; cat "$f"; done; } >&2; exit 1; }
declare -A IN=()
declare -A PID=()
start() {  # name, display name[, the data of an earlier engine, to restart it]
  local data="${3:-$1}"
  mkfifo "$WORK/$1.in"
  ip netns exec "$NS" "$DEVTOOL" run "$WORK/$data" --recv "$WORK/$data-recv" --name "$2" \
    < "$WORK/$1.in" > "$WORK/$1.out" 2>&1 &
  PIDS+=($!)
  PID[$1]=$!
  local fd
  exec {fd}> "$WORK/$1.in"
  IN[$1]=$fd
}
say() { echo "$2" >&"${IN[$1]}"; }
wait_line() {  # name, pattern (grep -E); prints the line
  for _ in $(seq 300); do
    grep -E -m1 -- "$2" "$WORK/$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 never printed /$2/"
}
count() { grep -E -c -- "$2" "$WORK/$1.out" || true; }
# Sends a command and waits for its answer (the n-th line matching the pattern).
ask() {  # name, command, answer pattern
  local before; before="$(count "$1" "$3")"
  say "$1" "$2"
  for _ in $(seq 300); do
    [[ "$(count "$1" "$3")" -gt "$before" ]] && return 0
    sleep 0.1
  done
  fail "$1 never answered '$2' with /$3/"
}

start_pair() {  # starts engines a and b and waits for both ready lines
  start a "Alice Laptop"
  start b "Bob Desk"
  wait_line a '^ready ' >/dev/null
  wait_line b '^ready ' >/dev/null
}
ready_field() { sed -n "s/^ready .*$2=\([^ ]*\).*/\1/p" "$WORK/$1.out"; }
