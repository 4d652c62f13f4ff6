#!/usr/bin/env bash
# pelvane-devtool send against the scripted receiver on 127.0.0.1, each in its own process.
# Every case gets its own receiver and engine directory; the cases run side by side.
set -euo pipefail
DEVTOOL="$1"
SCRIPTED="${SCRIPTED_RECEIVER:?}"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
[[ -n "${KEEP_SEND_WORK:-}" ]] && trap - EXIT
fail() { echo "FAIL: $*"; exit 1; }
has() { grep -q -- "$2" "$WORK/$1" || fail "$1 lacks '$2':"$'\n'"$(cat "$WORK/$1")"; }
lacks() { ! grep -q -- "$2" "$WORK/$1" || fail "$1 has '$2':"$'\n'"$(cat "$WORK/$1")"; }
count() { grep -c -- "$2" "$WORK/$1" || true; }

# Sources.
SRC="$WORK/src"
mkdir -p "$SRC/tree/sub"
head -c 4194305 /dev/urandom > "$SRC/big.bin"
: > "$SRC/empty.bin"
echo "hello" > "$SRC/small.txt"
head -c 41943040 /dev/urandom > "$SRC/forty.bin"
head -c 16777217 /dev/urandom > "$SRC/mid.bin"
echo "a note to send" > "$SRC/note.txt"
echo "one" > "$SRC/tree/one.txt"
echo "two" > "$SRC/tree/sub/two.txt"
THOUSAND="$SRC/thousand"  # 1,000 files of 100 to 1,099 bytes in 2 folders
mkdir -p "$THOUSAND/a" "$THOUSAND/b"
# One process writes them all: spawning one each is slow on a busy machine.
perl -e 'open(my $r, "<", "/dev/urandom") or die; for my $i (0 .. 999) {
  read($r, my $bytes, 100 + $i); open(my $w, ">", "$ARGV[0]/" . ($i % 2 ? "b" : "a") . "/f$i") or die;
  print $w $bytes; close($w) }' "$THOUSAND"
MANY="$SRC/many"  # 40,000 one-byte files in 4 folders (a folder holds at most 10,000)
for d in 1 2 3 4; do
  mkdir -p "$MANY/d$d"
  (cd "$MANY/d$d" && for i in $(seq 1 10000); do printf 'x' > "f$i"; done)
done

# case NAME "RECEIVER OPTIONS" SEND ARGS...: starts a receiver, runs the send in the background.
# The receiver's output goes to NAME.recv, the sender's to NAME.out and its status to NAME.rc.
start_case() {
  local name="$1" options="$2"; shift 2
  (
    # shellcheck disable=SC2086
    "$SCRIPTED" "$WORK/r-$name" receive $options > "$WORK/$name.recv" 2>&1 &
    receiver=$!
    trap 'kill $receiver 2>/dev/null || true' EXIT
    for _ in $(seq 100); do grep -q "^ready" "$WORK/$name.recv" && break; sleep 0.1; done
    port="$(sed -n 's/^ready port=\([0-9]*\) .*/\1/p' "$WORK/$name.recv")"
    device="$(sed -n 's/.* device_id=\([0-9a-f]*\)$/\1/p' "$WORK/$name.recv")"
    set +e
    "$DEVTOOL" send "$WORK/s-$name" "127.0.0.1:$port" --expect "$device" "$@" > "$WORK/$name.out" 2>&1
    echo $? > "$WORK/$name.rc"
    sleep 0.3  # lets the receiver print its last line
  ) &
  PIDS+=($!)
}
rc() { cat "$WORK/$1.rc"; }
record_states() { sqlite3 "$WORK/s-$1/pelvane.sqlite3" "select state from transfers order by created_at"; }

start_case plain "--ack-late" "$SRC/big.bin" "$SRC/empty.bin" "$SRC/small.txt"
start_case window "--ack-late" "$SRC/forty.bin"
start_case folder "" "$SRC/tree"
start_case text "" --text "$SRC/note.txt"
start_case reject_key "--reject transfer.too_large" "$SRC/small.txt"
start_case reject_free_text "--reject Not=a_code" "$SRC/small.txt"
start_case refuse_twice "--refuse-first 2" "$SRC/small.txt"
start_case hold "--hold-ms 2000" "$SRC/small.txt"
start_case plan_skip "--plan-skip 0" "$SRC/big.bin" "$SRC/small.txt"
start_case plan_empty "--plan-skip 1" "$SRC/big.bin" "$SRC/empty.bin"
start_case plan_count "--plan-count 3" "$SRC/big.bin" "$SRC/small.txt"
start_case dup16 "--duplicate-acks 16 --ack-late" "$SRC/mid.bin"
start_case dup17 "--duplicate-acks 17 --ack-late" "$SRC/mid.bin"
start_case low_generation "--low-generation" "$SRC/mid.bin"
start_case resume "--drop-after-chunks 3 --resume 0:0-4194304" "$SRC/mid.bin"
start_case resume_done "--drop-after-chunks 1 --resume-done" "$SRC/mid.bin"
start_case cancel_echo "--chunk-delay-ms 100" --cancel-after-bytes 4194304 "$SRC/forty.bin"
start_case cancel_ignored "--chunk-delay-ms 100 --ignore-cancel" --cancel-after-bytes 4194304 "$SRC/forty.bin"
start_case many "--drop-after-chunks 3" "$MANY"
start_case thousand "" "$THOUSAND"
start_case held_results "--hold-results 3" "$SRC/small.txt" "$SRC/note.txt" "$SRC/big.bin"
start_case swapped_results "--hold-results 2 --results-swapped" "$SRC/small.txt" "$SRC/note.txt"
start_case result_before_acks "--result-before-acks --ack-late" "$SRC/mid.bin"
for pid in "${PIDS[@]}"; do wait "$pid" || true; done
PIDS=()

# A plain send: the empty file gets a commit and no header, at most 8 chunks wait unacknowledged,
# the stored record is completed.
[[ "$(rc plain)" == 0 ]] || fail "plain: $(cat "$WORK/plain.out")"
has plain.out "^sent transfer_id=outgoing-1 bytes=4194311$"
has plain.out "^transfer id=outgoing-1 direction=send status=AwaitingAcceptance transferred=0 total=4194311 code=-$"
has plain.out "^transfer id=outgoing-1 direction=send status=Completed transferred=4194311 total=4194311 code=-$"
has plain.out "^log #[0-9]* t=[0-9]* SEND offer_response transfer_id=outgoing-1 status=Accepted$"
has plain.out "SEND timing transfer_id=outgoing-1 payload_bytes=4194311 wall_ms=[0-9]* mib_s=[0-9.]* source_wait_ms="
has plain.recv "^commit file=1 size=0$"
lacks plain.recv "^chunk file=1 "
has plain.recv "^chunk file=0 offset=4194304 length=1$"
[[ "$(record_states plain)" == "completed" ]] || fail "plain record: $(record_states plain)"

# Files do not wait for each other's results: against a receiver that answers only once all
# three are committed, every file is sent and the send completes.
[[ "$(rc held_results)" == 0 ]] || fail "held_results: $(cat "$WORK/held_results.out")"
last_commit=$(grep -n "^commit file=" "$WORK/held_results.recv" | tail -1 | cut -d: -f1)
first_result=$(grep -n "^result file=" "$WORK/held_results.recv" | head -1 | cut -d: -f1)
((last_commit < first_result)) || fail "held_results order:"$'\n'"$(cat "$WORK/held_results.recv")"
[[ "$(count held_results.recv "^result file=")" == 3 ]] || fail "held_results results"
[[ "$(record_states held_results)" == "completed" ]] || fail "held_results record"
# A thousand files to a receiver that commits one file at a time: all arrive byte for byte.
[[ "$(rc thousand)" == 0 ]] || fail "thousand: $(tail -5 "$WORK/thousand.out")"
[[ "$(count thousand.recv "^commit file=")" == 1000 ]] || fail "thousand commits"
[[ "$(count thousand.recv "^result file=")" == 1000 ]] || fail "thousand results"
lacks thousand.recv "^mismatch"
for name in plain window held_results; do lacks "$name.recv" "^mismatch"; done
# Results come for the oldest file first, and only once its chunks are acknowledged.
for name in swapped_results result_before_acks; do
  [[ "$(rc "$name")" == 1 ]] || fail "$name exit: $(cat "$WORK/$name.out")"
  has "$name.out" "^failed transfer_id=outgoing-1 stage=payload_send code=session.unexpected_peer_response$"
done

# Ten chunks against a receiver that acknowledges only when 8 wait: the window holds 8.
[[ "$(rc window)" == 0 ]] || fail "window: $(cat "$WORK/window.out")"
has window.recv "max_unacked=8$"
[[ "$(count window.recv "^chunk file=0")" == 10 ]] || fail "window chunks"

[[ "$(rc folder)" == 0 ]] || fail "folder: $(cat "$WORK/folder.out")"
has folder.recv "^offer files=4 bytes=8 text=false clipboard=false$"
[[ "$(rc text)" == 0 ]] || fail "text: $(cat "$WORK/text.out")"
has text.recv "^offer files=1 bytes=15 text=true clipboard=false$"

# Refusals: the receiver's code when it is one of ours, else a fixed one.
for entry in "reject_key:transfer.too_large" "reject_free_text:transfer.peer_error"; do
  name="${entry%%:*}" code="${entry#*:}"
  [[ "$(rc "$name")" == 1 ]] || fail "$name exit"
  has "$name.out" "^failed transfer_id=outgoing-1 stage=offer_response code=$code$"
  has "$name.out" "FAILURE transfer_id=outgoing-1 stage=offer_response code=$code$"
  has "$name.out" "status=Failed transferred=0 total=6 code=$code$"
  [[ "$(record_states "$name")" == "failed" ]] || fail "$name record"
done

# A receiver away from the foreground twice: retried every 3 s, one record left.
[[ "$(rc refuse_twice)" == 0 ]] || fail "refuse_twice: $(cat "$WORK/refuse_twice.out")"
[[ "$(count refuse_twice.out "SEND peer_foreground_wait transfer_id=outgoing-1 stage=offer_response code=lifecycle.receive_unavailable")" == 2 ]] \
  || fail "refuse_twice waits"
[[ "$(count refuse_twice.out "SEND superseded_sessions transfer_id=outgoing-1 count=1 records_removed=1")" == 2 ]] \
  || fail "refuse_twice supersession: $(cat "$WORK/refuse_twice.out")"
has refuse_twice.out "status=Retrying transferred=0 total=6 code=transfer.waiting_for_receiver$"
[[ "$(record_states refuse_twice)" == "completed" ]] || fail "refuse_twice records: $(record_states refuse_twice)"

[[ "$(rc hold)" == 0 ]] || fail "hold"

# Receive plans.
[[ "$(rc plan_skip)" == 0 ]] || fail "plan_skip: $(cat "$WORK/plan_skip.out")"
has plan_skip.out "SEND receive_plan transfer_id=outgoing-1 skipped_files=1 skipped_bytes=4194305$"
lacks plan_skip.recv "^chunk file=0 "
has plan_skip.recv "^commit file=1 size=6$"
for name in plan_empty plan_count; do
  [[ "$(rc "$name")" == 1 ]] || fail "$name exit"
  has "$name.out" "^failed transfer_id=outgoing-1 stage=payload_send code=session.receive_plan_mismatch$"
done

# Acknowledgements: 16 repeats are tolerated, the 17th ends the send; a generation at or below
# offset / 4 MiB is a mismatch.
[[ "$(rc dup16)" == 0 ]] || fail "dup16: $(cat "$WORK/dup16.out")"
[[ "$(rc dup17)" == 1 ]] || fail "dup17 exit"
has dup17.out "^failed transfer_id=outgoing-1 stage=payload_send code=session.excess_duplicate_acks$"
[[ "$(rc low_generation)" == 1 ]] || fail "low_generation exit"
has low_generation.out "^failed transfer_id=outgoing-1 stage=payload_send code=session.chunk_ack_mismatch$"

# A drop after 3 chunks, answered with [0, 4 MiB): only offsets from 4 MiB on are sent again,
# after the first back-off (200 ms +-20 %).
[[ "$(rc resume)" == 0 ]] || fail "resume: $(cat "$WORK/resume.out")"
has resume.out "status=Retrying transferred=[0-9]* total=16777217 code=connection.interrupted$"
after="$(sed -n '/^query/,$p' "$WORK/resume.recv")"
grep -q "^chunk file=0 offset=0 " <<<"$after" && fail "resume resent offset 0"
[[ "$(grep -c "^chunk file=0" <<<"$after")" == 4 ]] || fail "resume chunks: $after"
dropped="$(sed -n 's/^dropped .* ms=//p' "$WORK/resume.recv")"
queried="$(sed -n 's/^query .* ms=//p' "$WORK/resume.recv")"
gap=$((queried - dropped))
(( gap >= 160 && gap < 1500 )) || fail "first reconnect after ${gap} ms"
[[ "$(record_states resume)" == "completed" ]] || fail "resume record"

[[ "$(rc resume_done)" == 0 ]] || fail "resume_done: $(cat "$WORK/resume_done.out")"

# Cancels: echoed on the live connection; ignored, then tried over a fresh one.
[[ "$(rc cancel_echo)" == 3 ]] || fail "cancel_echo: $(cat "$WORK/cancel_echo.out")"
has cancel_echo.out "^cancelled transfer_id=outgoing-1$"
has cancel_echo.out "SEND cancel_notice transfer_id=outgoing-1 path=initial outcome=echoed$"
has cancel_echo.out "SEND session_cancelled transfer_id=outgoing-1 stage=payload_send$"
has cancel_echo.recv "^notice key=transfer.cancelled$"
[[ "$(rc cancel_ignored)" == 3 ]] || fail "cancel_ignored: $(cat "$WORK/cancel_ignored.out")"
has cancel_ignored.out "SEND cancel_notice transfer_id=outgoing-1 path=initial outcome=echo_timeout$"
has cancel_ignored.out "SEND cancel_notice_reconnect transfer_id=outgoing-1 reason=unconfirmed delivered=false attempts=1 last_stage="

# 40,000 files: the ResumeQuery would pass 1 MiB, so the first reconnect ends the send.
[[ "$(rc many)" == 1 ]] || fail "many: $(tail -5 "$WORK/many.out")"
has many.out "^failed transfer_id=outgoing-1 stage=payload_resume code=transport.protocol$"
[[ "$(count many.out "status=Retrying")" == 1 ]] || fail "many retried more than once"
lacks many.recv "^query"

echo "send devtool: all cases passed"
