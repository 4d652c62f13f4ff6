# Sourced by the namespace tests that drive `pelvane-devtool`. Every namespace of NAMESPACES
# (default: NS alone) is made with its loopback up, and everything is stopped and deleted on
# exit. With ADDR set, NS also gets that private address (observations of loopback addresses
# are refused, hence ADDR). Engines a and b of `pelvane-devtool run` are fed through FIFOs, and
# helpers wait for their lines (WAIT_TRIES polls of 0.1 s, default 300).
WORK="$(mktemp -d)"
mkdir -p "$WORK/src"
PIDS=()
[[ -n "${NAMESPACES+set}" ]] || NAMESPACES=("$NS")
skip() {
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
[[ $(id -u) == 0 ]] || skip "needs root"
for ns in "${NAMESPACES[@]}"; do
  ip netns add "$ns" || skip "cannot create a namespace"
  ip -n "$ns" link set lo up
done
if [[ -n "${ADDR:-}" ]]; then ip -n "$NS" addr add "$ADDR/32" dev lo || skip "cannot add a private address"; fi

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
  for _ in $(seq "${WAIT_TRIES:-300}"); do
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

ready_field() { sed -n "s/^ready .*$2=\([^ ]*\).*/\1/p" "$WORK/$1.out"; }
start_pair() {  # starts engines a and b, waits for both ready lines; sets B_ID and B_PORT
  start a "Alice Laptop"
  start b "Bob Desk"
  wait_line a '^ready ' >/dev/null
  wait_line b '^ready ' >/dev/null
  B_ID="$(ready_field b local_device_id)"; B_PORT="$(ready_field b listener_port)"
}

MIB=$((1024 * 1024))
# Slows the loopback of NS down (default 200mbit) so that a command lands mid-transfer.
rate_limit_loopback() {  # [rate]
  ip netns exec "$NS" tc qdisc add dev lo root tbf rate "${1:-200mbit}" burst 256kb latency 100ms \
    || skip "cannot rate-limit the namespace's loopback"
}
# Waits until the part file of NAME in b's receive folder holds at least N MiB.
wait_part() {  # name, MiB
  local part="$WORK/b-recv/.$1.part"
  for _ in $(seq 300); do
    [[ -f "$part" && "$(stat -c %s "$part")" -ge $(($2 * MIB)) ]] && return 0
    sleep 0.05
  done
  fail "the part file of $1 never reached $2 MiB"
}
