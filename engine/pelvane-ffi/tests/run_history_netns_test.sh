#!/usr/bin/env bash
# The history survives a restart of both engines: a file, a folder, a text and a resend of a
# file the receiver has, sent from a to b and finished, show the same records after both restart
# as before, field for field but their id (restored records get a "recovered-" id).
set -euo pipefail
DEVTOOL="$1"
NS="pvhist$$"
ADDR=10.218.0.1
source "$(dirname "$0")/../../testing/run_harness.sh"

# One-word names: the sender's record keeps the name the device was observed under.
start a alice
start b bob
wait_line a '^ready ' >/dev/null
wait_line b '^ready ' >/dev/null
B_ID="$(ready_field b local_device_id)"; B_PORT="$(ready_field b listener_port)"
mkdir -p "$WORK/src/Album/raw" "$WORK/src/Album/edits"
head -c 3000000 /dev/urandom > "$WORK/src/photo.bin"
for i in 1 2 3; do head -c $((i * 1000)) /dev/urandom > "$WORK/src/Album/raw/r$i.bin"; done
head -c 4000 /dev/urandom > "$WORK/src/Album/edits/e1.bin"
head -c 5000 /dev/urandom > "$WORK/src/Album/cover.bin"
printf 'a note for later' > "$WORK/src/note.txt"

ask a "observe $B_ID $ADDR:$B_PORT name=bob ttl=300" '^ok observe$'
# Sends one selection, accepts its offer at b and waits until both sides finished it.
transfer() {  # send command
  local done_a done_b offers offer
  done_a="$(count a ' direction=send status=Completed ')"
  done_b="$(count b ' direction=receive status=Completed ')"
  offers="$(count b '^offer id=')"
  ask a "$1" '^(ok|error) send'
  for _ in $(seq 300); do [[ "$(count b '^offer id=')" -gt "$offers" ]] && break; sleep 0.1; done
  offer="$(grep '^offer id=' "$WORK/b.out" | tail -1 | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
  [[ "$(count b '^offer id=')" -gt "$offers" ]] || fail "'$1' was never offered"
  ask b "decide $offer accept" '^ok decide'
  for _ in $(seq 300); do
    [[ "$(count a ' direction=send status=Completed ')" -gt "$done_a" &&
       "$(count b ' direction=receive status=Completed ')" -gt "$done_b" ]] && return 0
    sleep 0.1
  done
  fail "'$1' never completed on both sides"
}
transfer "send $B_ID $WORK/src/photo.bin"
transfer "send $B_ID $WORK/src/Album"
transfer "send-text $B_ID $WORK/src/note.txt"
# The receiver has that file already: nothing crosses the network, so the record shows no
# speed, and neither does the peak of its details.
mkdir -p "$WORK/src/again"
cp "$WORK/src/photo.bin" "$WORK/src/again/photo.bin"
transfer "send $B_ID $WORK/src/again/photo.bin"
for side in a b; do
  ask $side transfers '^transfers '
  RESENT="$(grep '^transfers ' "$WORK/$side.out" | tail -1 | cut -d' ' -f2- | python3 -c '
import json, sys
print(json.load(sys.stdin)[0]["transfer_id"])')"
  ask $side "watch-details $RESENT" '^details '
  grep '^details ' "$WORK/$side.out" | tail -1 | grep -q '"peak_bytes_per_second":0,' \
    || fail "$side: the resend's details show a peak: $(grep '^details ' "$WORK/$side.out" | tail -1)"
done

records() {  # engine; its transfers line
  ask "$1" transfers '^transfers '
  grep -E -- '^transfers ' "$WORK/$1.out" | tail -1 | cut -d' ' -f2-
}
BEFORE_A="$(records a)"; BEFORE_B="$(records b)"
say a quit; say b quit
wait "${PID[a]}" || fail "a exited with $?"
wait "${PID[b]}" || fail "b exited with $?"
PIDS=()
start a2 "Alice Laptop" a
start b2 "Bob Desk" b
wait_line a2 '^ready ' >/dev/null
wait_line b2 '^ready ' >/dev/null
AFTER_A="$(records a2)"; AFTER_B="$(records b2)"

# Pairs the records by their text preview or path and prints every field that differs.
compare() {  # side, before, after
  python3 - "$@" <<'EOF'
import json, sys
side, before, after = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
key = lambda t: (t["text_preview"] or "", t["path"], t["skipped_count"])
problems = []
if len(before) != 4 or len(after) != 4:
    problems.append(f"{len(before)} records before, {len(after)} after")
resent = [t for t in before if t["skipped_count"]]
if len(resent) != 1 or resent[0]["average_bytes_per_second"] != 0:
    problems.append(f"the resend shows {resent}")
restored = {key(t): t for t in after}
for old in before:
    new = restored.get(key(old))
    if new is None:
        problems.append(f"no restored record for {key(old)}: {after}")
        continue
    if not new["transfer_id"].startswith("recovered-"):
        problems.append(f"id {new['transfer_id']}")
    # The conflict policy is the accepted offer's; no restored record has one, and none shows it.
    for field, value in old.items():
        if field not in ("transfer_id", "conflict_policy") and new[field] != value:
            problems.append(f"{old['path']}: {field} {value!r} before, {new[field]!r} after")
    print(f"{side} {old['path']}: item_count={new['item_count']} skipped={new['skipped_count']} "
          f"total_bytes={new['total_bytes']} status={new['status']} "
          f"average={old['average_bytes_per_second']}/{new['average_bytes_per_second']}")
for problem in problems:
    print(f"{side} differs: {problem}")
sys.exit(1 if problems else 0)
EOF
}
RESULT=0
compare sender "$BEFORE_A" "$AFTER_A" || RESULT=1
compare receiver "$BEFORE_B" "$AFTER_B" || RESULT=1
[[ "$RESULT" == 0 ]] || fail "restored records differ"

say a2 quit; say b2 quit
for pid in "${PIDS[@]}"; do wait "$pid" || fail "an engine exited with $?"; done
PIDS=()
echo "run history: all checks passed"
