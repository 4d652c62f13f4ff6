# Sourced by the fault scripts after DEVTOOL, NS and ADDR are set: the namespace and engine
# helpers of the devtool `run` tests, plus what a trial needs on top of them: engines that are
# killed and started again in a trial folder, snapshots read back as blocks, and the checks every
# trial ends with.
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/engine/testing/run_harness.sh"
# A write to the FIFO of a killed engine must fail, not end the script.
trap '' PIPE

declare -A ENGINE_PID=()
# Starts engine NAME (a path under $WORK: data NAME, receive root NAME-recv, output NAME.out).
# An earlier run's output is kept as NAME.out.<n>.
start_engine() {  # name, display name
  local name="$1" n=1
  if [[ -e "$WORK/$name.out" ]]; then
    while [[ -e "$WORK/$name.out.$n" ]]; do n=$((n + 1)); done
    mv "$WORK/$name.out" "$WORK/$name.out.$n"
  fi
  rm -f "$WORK/$name.in"
  start "$name" "$2"
  ENGINE_PID[$name]="${PIDS[-1]}"
}
close_input() { [[ -n "${IN[$1]:-}" ]] && exec {IN[$1]}>&-; unset "IN[$1]"; return 0; }
kill_engine() {  # name: SIGKILL, then reap
  kill -9 "${ENGINE_PID[$1]:-}" 2>/dev/null || true
  wait "${ENGINE_PID[$1]:-}" 2>/dev/null || true
  close_input "$1"
}
quit_engine() {  # name: quit and wait; a non-zero exit is returned
  local rc=0
  say "$1" quit 2>/dev/null || true
  close_input "$1"
  wait "${ENGINE_PID[$1]}" 2>/dev/null || rc=$?
  return "$rc"
}
alive() { kill -0 "${ENGINE_PID[$1]:-}" 2>/dev/null; }
ready() { grep -q '^ready ' "$WORK/$1.out" 2>/dev/null; }
await_ready() {  # name; false when the engine failed to start
  for _ in $(seq 300); do
    ready "$1" && return 0
    alive "$1" || return 1
    sleep 0.1
  done
  return 1
}

# Prints the id of the engine's NTH offer (default: its first) once it is shown.
await_offer() {  # name, [nth]
  local id
  for _ in $(seq 300); do
    id="$(sed -n 's/^offer id=\([^ ]*\) .*/\1/p' "$WORK/$1.out" | sed -n "${2:-1}p")"
    [[ -n "$id" ]] && { echo "$id"; return 0; }
    sleep 0.1
  done
  fail "$1 showed no offer number ${2:-1}"
}

# Prints the engine's latest complete snapshot block (after asking for a new one).
snapshot_of() {  # name
  local before; before="$(count "$1" '^end$')"
  say "$1" snapshot 2>/dev/null || return 1
  for _ in $(seq 100); do
    if [[ "$(count "$1" '^end$')" -gt "$before" ]]; then
      awk '/^snapshot revision=/ { block = "" } { block = block $0 "\n" } /^end$/ { last = block } END { printf "%s", last }' \
        "$WORK/$1.out" | grep -E '^(snapshot|device|offer|conflict|transfer) '
      return 0
    fi
    alive "$1" || return 1
    sleep 0.1
  done
  return 1
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# Statuses that end a task for good, as far as the battery waits.
TERMINAL='status=(Completed|Failed|Cancelled) '

# The stored transfers, one line each: id, direction, state, verified, total, error code.
stored_transfers() {  # database
  sqlite3 -separator ' ' "$1" \
    "SELECT lower(hex(transfer_id)), direction, state, verified_bytes, total_bytes, ifnull(error_code, '-') FROM transfers ORDER BY 1"
}
integrity_ok() { [[ "$(sqlite3 "$1" 'PRAGMA integrity_check' 2>&1)" == ok ]]; }

# The dashboard's status for a stored state once the start-up pass has run.
status_of_state() {
  case "$1" in
    waiting_for_peer) echo Retrying ;;
    paused) echo Paused ;;
    completed) echo Completed ;;
    cancelled) echo Cancelled ;;
    *) echo Failed ;;
  esac
}

# Compares a start-up snapshot (stdin) with the stored rows: every row is one recovered task with
# its status, byte counts and code, and no recovered task lacks a row. Prints each mismatch.
compare_stored() {  # database
  local snap row id dir state verified total code line
  snap="$(cat)"
  while read -r id dir state verified total code; do
    [[ -n "$id" ]] || continue
    line="$(grep -E "^transfer id=recovered-$id " <<<"$snap" || true)"
    if [[ -z "$line" ]]; then echo "stored transfer $id ($dir $state) is not on the dashboard"; continue; fi
    local want="transfer id=recovered-$id direction=$dir status=$(status_of_state "$state") transferred=$verified total=$total "
    [[ "$line" == "$want"* ]] || echo "stored $dir $state verified=$verified total=$total, dashboard: $line"
    if [[ "$code" != - && "$(field code <<<"$line")" != "$code" ]]; then
      echo "stored code $code, dashboard: $line"
    fi
  done < <(stored_transfers "$1")
  while read -r line; do
    id="$(sed -n 's/^transfer id=recovered-\([0-9a-f]*\) .*/\1/p' <<<"$line")"
    [[ -n "$id" ]] || continue
    stored_transfers "$1" | grep -q "^$id " || echo "dashboard task without a stored row: $line"
  done <<<"$snap"
}

# Compares the finished tasks of a running engine's snapshot (stdin) with the stored rows: a
# recovered task with its own row, any other with a row of its direction and size, in the state
# its status names. Prints each mismatch.
compare_live() {  # database
  local rows line id dir status total state
  rows="$(stored_transfers "$1")"
  while read -r line; do
    [[ "$line" =~ ^transfer\ id=([^ ]*)\ direction=([^ ]*)\ status=(Completed|Failed|Cancelled)\ .*\ total=([0-9]*)\  ]] || continue
    id="${BASH_REMATCH[1]}"; dir="${BASH_REMATCH[2]}"; status="${BASH_REMATCH[3]}"; total="${BASH_REMATCH[4]}"
    state="${status,,}"
    if [[ "$id" == recovered-* ]]; then
      grep -Eq "^${id#recovered-} $dir $state [0-9]+ $total " <<<"$rows" || echo "dashboard $line, stored: $(grep "^${id#recovered-} " <<<"$rows")"
    elif [[ $dir == receive && $status != Completed && "$line" =~ \ stage=(offer_response|manifest_receive|destination_preparation)$ ]]; then
      # A receive that ends before its manifest is stored has no row; nothing was written yet.
      continue
    else
      grep -Eq "^[0-9a-f]+ $dir $state [0-9]+ $total " <<<"$rows" || echo "dashboard $line, stored: $rows"
    fi
  done
}

# The BLAKE3 sum of every regular file under a folder, as "sum  ./path" lines sorted by path.
tree_sums() { (cd "$1" && find . -type f ! -name '*.part' -print0 | sort -z | xargs -0 -r b3sum); }

# The part files a receiver keeps on purpose: those of unfinished files of its failed receives,
# which a later resume of the same transfer continues.
kept_parts() {  # database
  sqlite3 "$1" "SELECT f.temp_path FROM transfer_files f JOIN transfers t ON t.transfer_id = f.transfer_id
    WHERE t.direction = 'receive' AND t.state = 'failed' AND f.state NOT IN ('completed', 'skipped')
      AND f.temp_path IS NOT NULL"
}

# Checks a receive root against the source folder it was sent from: every final file is
# byte-identical to its source, and once every transfer has ended the only part files are those
# of failed receives (kept_parts). Prints each fault.
check_received() {  # receive root, source sums (tree_sums of the sources), receiver's database
  local root="$1"
  awk 'NR == FNR { want[$2] = $1; next }
       !($2 in want) { print "final file without a source: " $2; next }
       want[$2] != $1 { print "final file differs from its source: " $2 }' \
    <(printf '%s\n' "$2") <(tree_sums "$root")
  find "$root" -name '*.part' | awk -v kept="$(kept_parts "$3")" '
    BEGIN { n = split(kept, k, "\n"); for (i = 1; i <= n; i++) keep[k[i]] = 1 }
    !($0 in keep) { print "part file left after the end: " $0 }' 
  find "$root" \( -type l -o -type p -o -type s \) -printf 'not a regular file: %P\n'
}
