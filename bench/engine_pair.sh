# The harness of the engine benchmarks, sourced by them: two `pelvane-devtool run` engines, "a"
# sending and "b" receiving, in a network namespace of their own, driven through their stdin.
# Set before sourcing: BENCH (the script's name, for messages), DEVTOOL and SHM (a work folder on
# tmpfs, removed at the end, like every folder in CLEANUP_DIRS). ENGINES (default $SHM) holds the
# engines' data folders. PELVANE_BENCH_WRAP_A / _B: a command an engine runs under (profiling).

NS="pv${BENCH//_/}$$"
ADDR=10.217.0.1
ENGINES="${ENGINES:-$SHM}"
CLEANUP_DIRS=("$SHM")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "${CLEANUP_DIRS[@]}"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# Waits for a process of ours and forgets it, so that cleanup never signals a reused id.
reap() {
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${PIDS[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
  PIDS=("${kept[@]}")
}
ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" addr add "$ADDR/32" dev lo
# nsenter runs the command in its own process: $! of a background job is the tool itself.
NSX=(nsenter "--net=/run/netns/$NS")
note() { echo "$BENCH: $*" >&2; }

declare -A IN=() PID=() WRAPPER=()
start_engine() {  # name, receive folder
  [[ -p "$SHM/$1.in" ]] || mkfifo "$SHM/$1.in"
  local wrap=() var="PELVANE_BENCH_WRAP_${1^^}"
  [[ -n "${!var:-}" ]] && read -r -a wrap <<<"${!var}"
  "${NSX[@]}" "${wrap[@]}" "$DEVTOOL" run "$ENGINES/$1" --recv "$2" --name "bench $1" < "$SHM/$1.in" > "$SHM/$1.out" 2>&1 &
  WRAPPER[$1]=$!
  PIDS+=($!)
  local fd
  exec {fd}> "$SHM/$1.in"
  IN[$1]=$fd
  wait_line "$1" '^ready ' >/dev/null
  # Measure the engine itself, not what runs it; a wrapper may start helpers beside it: search
  # every descendant.
  local queue=("${WRAPPER[$1]}") pid=""
  while ((${#queue[@]})); do
    if [[ "$(cat "/proc/${queue[0]}/comm" 2>/dev/null)" == pelvane-devtool ]]; then pid="${queue[0]}"; break; fi
    read -r -a more < <(cat /proc/"${queue[0]}"/task/*/children 2>/dev/null | tr '\n' ' '; echo)
    queue=("${queue[@]:1}" "${more[@]}")
  done
  [[ -n "$pid" ]] || { note "no engine process under ${WRAPPER[$1]}"; exit 1; }
  PID[$1]="$pid"
}
stop_engine() {
  echo quit >&"${IN[$1]}" 2>/dev/null || true
  reap "${WRAPPER[$1]}"
  exec {IN[$1]}>&-
}
say() { echo "$2" >&"${IN[$1]}"; }
wait_line() {  # name, pattern [, seconds]
  local limit=$(( ${3:-60} * 50 ))
  for ((n = 0; n < limit; n++)); do
    grep -E -m1 -- "$2" "$SHM/$1.out" 2>/dev/null && return 0
    sleep 0.02
  done
  note "$1 never printed /$2/"
  tail -20 "$SHM/$1.out" >&2
  exit 1
}
field() { sed -n "s/^ready .*$2=\([^ ]*\).*/\1/p" "$SHM/$1.out"; }

# Starts both engines afresh (b receives into $1) and lets a know b's address.
pair() {  # receive folder
  rm -rf "$ENGINES/a" "$ENGINES/b"
  start_engine a "$1"
  start_engine b "$1"
  B_ID="$(field b local_device_id)"
  say a "observe $B_ID $ADDR:$(field b listener_port) name=b"
  wait_line a '^ok observe$' >/dev/null
}
unpair() { stop_engine a; stop_engine b; }

# Waits until a part file in the folder holds at least the given bytes.
wait_part() {  # folder, bytes
  local got n
  for ((n = 0; ; n++)); do
    got="$(find "$1" -name '*.part' -printf '%s\n' 2>/dev/null | head -1)"
    [[ -n "$got" && "$got" -ge "$2" ]] && return 0
    ((n < 30000)) || { note "the part file never reached $2 bytes"; exit 1; }
    sleep 0.005
  done
}
