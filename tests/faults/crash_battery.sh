#!/usr/bin/env bash
# Kills the receiving or the sending engine with SIGKILL at a seeded point of a transfer of mixed
# files, starts it again and lets the transfer resume or fail. A transfer that stops moving
# without ending is cancelled by the receiver (then the sender). After every trial: each final
# file equals its source, no part file is left but those a failed receive keeps, nothing was
# written outside the receive root, both databases pass PRAGMA integrity_check, the finished
# tasks match their stored rows, and a fresh start of both engines shows exactly those rows.
#
#   crash_battery.sh DEVTOOL [--trials N] [--seed S] [--only K] [--wait SECONDS] [--show]
# --show prints the engines' output of every trial, not only of failing ones.
# Defaults come from PELVANE_FAULTS_TRIALS (50), PELVANE_FAULTS_SEED (random) and
# PELVANE_FAULTS_WAIT (20: seconds without a change of the tasks before the receiver cancels).
# A failing trial prints the command that runs it alone.
set -euo pipefail
DEVTOOL="$1"; shift
TRIALS="${PELVANE_FAULTS_TRIALS:-50}"
SEED="${PELVANE_FAULTS_SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 ))}"
WAIT="${PELVANE_FAULTS_WAIT:-20}"
ONLY=""
SHOW=0
while (($#)); do
  case "$1" in
    --trials) TRIALS="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --only) ONLY="$2"; shift 2 ;;
    --wait) WAIT="$2"; shift 2 ;;
    --show) SHOW=1; shift ;;
    *) echo "usage: $0 DEVTOOL [--trials N] [--seed S] [--only K] [--wait SECONDS] [--show]"; exit 2 ;;
  esac
done
NS="pvfault$$"
ADDR=10.217.0.1
source "$(dirname "$0")/faults_lib.sh"
command -v sqlite3 >/dev/null || skip "sqlite3 is missing (scripts/setup installs it)"
echo "crash battery: seed=$SEED trials=$TRIALS wait=${WAIT}s"

# ---- the sources: empty, one byte, 4 MiB - 1, 4 MiB, 4 MiB + 1, 100 MiB, 500 small files ----
SRC="$WORK/src"
mkdir -p "$SRC/folder/a" "$SRC/folder/b"
: > "$SRC/empty"
head -c 1 /dev/urandom > "$SRC/one"
MIB=$((1024 * 1024))
head -c $((4 * MIB - 1)) /dev/urandom > "$SRC/four-less"
head -c $((4 * MIB)) /dev/urandom > "$SRC/four"
head -c $((4 * MIB + 1)) /dev/urandom > "$SRC/four-more"
head -c $((100 * MIB)) /dev/urandom > "$SRC/hundred"
# One process writes all 500 (sizes 0 to 4096 bytes): spawning one each is slow on a busy machine.
perl -e 'open(my $r, "<", "/dev/urandom") or die; for my $i (0 .. 499) {
  read($r, my $bytes, ($i * 37) % 4097); my $dir = $i % 2 ? "b" : "a";
  open(my $w, ">", "$ARGV[0]/$dir/f$i") or die; print $w $bytes; close($w) }' "$SRC/folder"
ITEMS=(empty one four-less four four-more hundred folder)
ITEMS_FILES=("$SRC"/empty "$SRC"/one "$SRC"/four-less "$SRC"/four "$SRC"/four-more "$SRC"/hundred "$SRC"/folder/*/*)
TOTAL="$(find "$SRC" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
SOURCE_SUMS="$(tree_sums "$SRC")"

FAULTS=0; TRIALS_RUN=0; FILES_TOTAL=0; SKIPPED=0
declare -a TRIAL_FAULTS=()
fault() { TRIAL_FAULTS+=("$*"); }

# Waits until no engine of the trial shows a task that is still running (the sender has at least
# one; a receiver killed before its decision may have none); accepts every new offer on the
# receiver. Returns false once the tasks have not changed for SECONDS, or after 600 s.
await_end() {  # trial folder, seconds
  local t="$1" stall=$((SECONDS + $2)) cap=$((SECONDS + 600)) snap name busy seen="" now
  while ((SECONDS < stall && SECONDS < cap)); do
    busy=0; now=""
    for name in a b; do
      snap="$(snapshot_of "$t/$name")" || { busy=1; continue; }
      now+="$(grep '^transfer ' <<<"$snap")"
      [[ $name == b ]] || grep -q '^transfer ' <<<"$snap" || busy=1
      grep '^transfer ' <<<"$snap" | grep -Evq "$TERMINAL" && busy=1
      if [[ $name == b ]]; then
        while read -r offer; do
          [[ -n "$offer" ]] && say "$t/b" "decide $offer accept"
        done < <(sed -n 's/^offer id=\([^ ]*\) .*/\1/p' <<<"$snap")
      fi
    done
    ((busy)) || return 0
    [[ "$now" == "$seen" ]] || { seen="$now"; stall=$((SECONDS + $2)); }
    sleep 0.5
  done
  return 1
}

cancel_running() {  # trial folder, engine name
  local id
  while read -r id; do
    [[ -n "$id" ]] && say "$1/$2" "control $id cancel"
  done < <(snapshot_of "$1/$2" | grep '^transfer ' | grep -Ev "$TERMINAL" | field id)
}

# Every file and folder the engines may create in a trial folder.
unexpected_entries() {  # trial folder
  find "$1" -mindepth 1 -maxdepth 1 \
    ! -name a ! -name b ! -name a-recv ! -name b-recv ! -name '*.in' ! -name '*.out' ! -name '*.out.[0-9]*'
  find "$1/a-recv" -mindepth 1 2>/dev/null
}

run_trial() {  # index
  local k="$1" t="t$1"
  RANDOM=$((SEED * 1000 + k))
  # No subshell may draw from RANDOM: each one reseeds it.
  local victim=a point phase step="" pass=0
  ((RANDOM % 2)) || victim=b
  if ((RANDOM % 10 == 0)); then phase=offer; point=0; else phase=bytes; point=$((RANDOM % 100)); fi
  # One trial in four stops the receiver itself between two durable steps of a file instead:
  # after a checkpoint's sync, after a commit's sync, after its rename, after the renames of a
  # group of committed files (before their folders' syncs), after the folder syncs (before the
  # completions' transaction), after that transaction (before the results) or after the
  # results were sent.
  if ((RANDOM % 4 == 0)); then
    local steps=(checkpoint_synced commit_synced commit_renamed group_renamed complete_file group_recorded
                 file_result_sent)
    phase=step; victim=b; point=0
    step="${steps[RANDOM % ${#steps[@]}]}"
    case $step in
      checkpoint_synced) pass=$((RANDOM % 30 + 1)) ;;
      # Once per group: fewer passes than files.
      group_renamed | complete_file | group_recorded | file_result_sent) pass=$((RANDOM % 40 + 1)) ;;
      *) pass=$((RANDOM % ${#ITEMS_FILES[@]} + 1)) ;;
    esac
  fi
  # One trial in five kills the restarted engine once more, 0 to 1.9 s after its ready line.
  local again=-1
  ((RANDOM % 5)) || again=$((RANDOM % 20))
  local threshold=$((TOTAL / 100 * point))
  local where
  case $phase in
    offer) where="the offer" ;;
    step) where="step $step, pass $pass" ;;
    *) where="$point% of the bytes" ;;
  esac
  echo "trial $k: kill $([[ $victim == b ]] && echo receiver || echo sender) at $where$( ((again < 0)) || echo ", again $((again * 100)) ms after its restart")"
  TRIAL_FAULTS=()
  local started=$SECONDS
  # The receiver refuses an offer without 1 GiB to spare beyond its size: a machine short of
  # disk cannot run the trial.
  if (($(stat -f -c '%a * %S' "$WORK") < TOTAL + 1088 * 1024 * 1024)); then
    echo "  skipped: less than the transfer plus 1 GiB is free in $WORK"
    SKIPPED=$((SKIPPED + 1))
    return
  fi
  mkdir -p "$WORK/$t"
  start_engine "$t/a" "Alice Laptop"
  if [[ $phase == step ]]; then
    PELVANE_KILL_POINT="$step:$pass" start_engine "$t/b" "Bob Desk"
  else
    start_engine "$t/b" "Bob Desk"
  fi
  await_ready "$t/a" && await_ready "$t/b" || { fault "an engine did not start"; return; }
  local b_id b_port
  b_id="$(ready_field "$t/b" local_device_id)"; b_port="$(ready_field "$t/b" listener_port)"
  ask "$t/a" "observe $b_id $ADDR:$b_port name=bob" '^(ok|error) observe'
  local paths=() item
  for item in "${ITEMS[@]}"; do paths+=("$SRC/$item"); done
  ask "$t/a" "send $b_id ${paths[*]}" '^(ok|error) send'
  grep -q '^ok send transfer_id=' "$WORK/$t/a.out" || { fault "send refused: $(grep '^error send' "$WORK/$t/a.out")"; return; }
  local offer
  for _ in $(seq 600); do
    offer="$(sed -n 's/^offer id=\([^ ]*\) .*/\1/p' "$WORK/$t/b.out" | head -1)"
    [[ -n "$offer" ]] && break
    sleep 0.1
  done
  [[ -n "$offer" ]] || { fault "no offer reached the receiver"; return; }
  if [[ $phase == bytes ]]; then
    say "$t/b" "decide $offer accept"
    # The bytes on the receiving disk (part files are not preallocated) stand for progress.
    for _ in $(seq 1200); do
      (( $(du -s -B1 "$WORK/$t/b-recv" | cut -f1) >= threshold )) && break
      grep -Eq "^transfer id=.* direction=receive $TERMINAL" "$WORK/$t/b.out" && break
      sleep 0.05
    done
  fi
  if [[ $phase == step ]]; then
    say "$t/b" "decide $offer accept"
    # The receiver ends itself at its step; a pass beyond the transfer's never comes.
    for _ in $(seq 2400); do
      alive "$t/b" || break
      grep -Eq "^transfer id=.* direction=receive $TERMINAL" "$WORK/$t/b.out" && break
      sleep 0.05
    done
    alive "$t/b" || echo "  the receiver stopped itself at $step"
  fi
  local display; display="$([[ $victim == a ]] && echo "Alice Laptop" || echo "Bob Desk")"
  kill_engine "$t/$victim"
  start_engine "$t/$victim" "$display"
  await_ready "$t/$victim" || { fault "the engine did not start again: $(head -3 "$WORK/$t/$victim.out")"; return; }
  if ((again >= 0)); then
    sleep "$((again / 10)).$((again % 10))"
    kill_engine "$t/$victim"
    start_engine "$t/$victim" "$display"
    await_ready "$t/$victim" || { fault "the engine did not start a third time: $(head -3 "$WORK/$t/$victim.out")"; return; }
  fi
  b_port="$(ready_field "$t/b" listener_port)"
  ask "$t/a" "observe $b_id $ADDR:$b_port name=bob" '^(ok|error) observe'
  if ! await_end "$t" "$WAIT"; then
    echo "  no change for ${WAIT}s: cancelled by the receiver"
    cancel_running "$t" b
    if ! await_end "$t" 20; then
      cancel_running "$t" a
      await_end "$t" 20 || fault "the transfer never ended: $(snapshot_of "$t/a" | grep '^transfer '; snapshot_of "$t/b" | grep '^transfer ')"
    fi
  fi
  echo "  ended after $((SECONDS - started))s: $(snapshot_of "$t/b" | grep '^transfer ' | sed 's/^transfer //' | tr '\n' ';')"

  # The stored record may follow the dashboard's final status by a moment.
  local name mismatch
  for name in a b; do
    for _ in $(seq 50); do
      mismatch="$(snapshot_of "$t/$name" | compare_live "$WORK/$t/$name/pelvane.sqlite3")"
      [[ -z "$mismatch" ]] && break
      sleep 0.1
    done
    [[ -z "$mismatch" ]] || fault "$name (running): $mismatch"
  done
  while read -r line; do [[ -n "$line" ]] && fault "$line"; done < <(check_received "$WORK/$t/b-recv" "$SOURCE_SUMS" "$WORK/$t/b/pelvane.sqlite3")
  FILES_TOTAL=$((FILES_TOTAL + $(find "$WORK/$t/b-recv" -type f ! -name '*.part' | wc -l)))
  while read -r line; do [[ -n "$line" ]] && fault "written outside the receive root: $line"; done < <(unexpected_entries "$WORK/$t")
  [[ "$(tree_sums "$SRC")" == "$SOURCE_SUMS" ]] || fault "a source changed"

  for name in a b; do
    quit_engine "$t/$name" || fault "engine $name exited with $?"
    integrity_ok "$WORK/$t/$name/pelvane.sqlite3" || fault "integrity_check of $name: $(sqlite3 "$WORK/$t/$name/pelvane.sqlite3" 'PRAGMA integrity_check' 2>&1 | head -3)"
    start_engine "$t/$name" check
    await_ready "$t/$name" || { fault "engine $name did not start for the check"; continue; }
    # The start-up pass has stored its decisions before the ready line.
    while read -r line; do [[ -n "$line" ]] && fault "$name: $line"; done \
      < <(snapshot_of "$t/$name" | compare_stored "$WORK/$t/$name/pelvane.sqlite3")
    quit_engine "$t/$name" || fault "engine $name exited with $? after the check"
  done
  while read -r line; do [[ -n "$line" ]] && fault "$line"; done < <(check_received "$WORK/$t/b-recv" "$SOURCE_SUMS" "$WORK/$t/b/pelvane.sqlite3")
  echo "  checked after $((SECONDS - started))s"
}

for k in $(seq 1 "$TRIALS"); do
  [[ -n "$ONLY" && "$k" != "$ONLY" ]] && continue
  run_trial "$k"
  TRIALS_RUN=$((TRIALS_RUN + 1))
  for name in a b; do alive "t$k/$name" 2>/dev/null && kill_engine "t$k/$name"; done
  if ((${#TRIAL_FAULTS[@]})); then
    FAULTS=$((FAULTS + 1))
    printf '  FAULT: %s\n' "${TRIAL_FAULTS[@]}"
    echo "  rerun: $0 $DEVTOOL --seed $SEED --only $k --wait $WAIT --show"
  fi
  if ((${#TRIAL_FAULTS[@]} || SHOW)); then
    for f in "$WORK/t$k"/*.out*; do echo "  --- $f"; grep -Ev '^(snapshot|device|end$)' "$f" | tail -60 | sed 's/^/  /'; done
  fi
  rm -rf "${WORK:?}/t$k"
done
echo "crash battery: seed=$SEED trials=$TRIALS_RUN (skipped $SKIPPED) files checked=$FILES_TOTAL trials with faults=$FAULTS"
((FAULTS == 0)) || exit 1
# A battery that checked less than it was asked to has not passed.
ASKED=$([[ -n "$ONLY" ]] && echo 1 || echo "$TRIALS")
RAN=$((TRIALS_RUN - SKIPPED))
((RAN > 0 || ASKED == 0)) || skip "no trial could run"
((RAN >= ASKED)) || { echo "FAIL: $RAN of $ASKED trials ran"; exit 1; }
