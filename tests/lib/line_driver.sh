# Drives processes that read commands on a FIFO and print answer lines (sourced). The caller keeps
# each process's output in $WORK/NAME.out and the writing end of its FIFO in IN[NAME], and defines
# fail; WAIT_S bounds every wait (default 60 s).
say() { echo "$2" >&"${IN[$1]}"; }
count() { grep -E -c -- "$2" "$WORK/$1.out" || true; }
wait_count() {  # name, pattern, count
  local end=$((SECONDS + ${WAIT_S:-60}))
  while ((SECONDS < end)); do
    [[ "$(count "$1" "$2")" -ge "$3" ]] && return 0
    sleep 0.1
  done
  fail "$1 never printed /$2/ $3 times"
}
wait_line() { wait_count "$1" "$2" 1; grep -E -m1 -- "$2" "$WORK/$1.out"; }
# Sends a command and prints its answer (the next line matching the pattern).
ask() {  # name, command, answer pattern
  local before; before="$(count "$1" "$3")"
  say "$1" "$2"
  wait_count "$1" "$3" $((before + 1))
  grep -E -- "$3" "$WORK/$1.out" | sed -n "$((before + 1))p"
}
# The value of `key=value` in a line.
field() { sed -n "s/.*$2=\([^ ]*\).*/\1/p" <<<"$1"; }
