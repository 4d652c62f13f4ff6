# Sourced by the devtool shell tests after WORK and fail are set: checks on a process's output
# file $WORK/<name>.out.
has() { grep -q -- "$2" "$WORK/$1.out" || fail "$1 lacks '$2':"$'\n'"$(cat "$WORK/$1.out")"; }
lacks() { ! grep -q -- "$2" "$WORK/$1.out" || fail "$1 has '$2':"$'\n'"$(cat "$WORK/$1.out")"; }
wait_for() {  # output name, pattern
  for _ in $(seq 150); do grep -q -- "$2" "$WORK/$1.out" 2>/dev/null && return 0; sleep 0.1; done
  fail "$1 never printed '$2':"$'\n'"$(cat "$WORK/$1.out" 2>/dev/null)"
}
# The full device id of the engine whose data folder is $WORK/<dir>.
device_id() { "$DEVTOOL" identity "$WORK/$1"; }
