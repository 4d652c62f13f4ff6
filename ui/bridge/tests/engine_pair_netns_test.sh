#!/usr/bin/env bash
# Two `pelvane-uitool engine` processes (the UI's engine client over the real engine library) in a
# network namespace with loopback up and a private address on a veth pair (the engine refuses
# observations of loopback addresses). Each learns of the other from a `discover` event; then
# sends, accepts, rejects, blocks, a withdrawn offer, a skipped completion and an auto-receive,
# with every completion, failure and offer event counted.
set -euo pipefail
UITOOL="$1"
DEVTOOL="$2"  # reads an engine's 64-hex device id from its data directory
NS="pvui$$"
ADDR=10.217.0.1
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
ip -n "$NS" link add "${NS}a" type veth peer name "${NS}b" || skip "cannot create a veth pair"
ip -n "$NS" addr add "$ADDR/24" dev "${NS}a" || skip "cannot add a private address"
ip -n "$NS" link set "${NS}a" up && ip -n "$NS" link set "${NS}b" up || skip "cannot raise the veth pair"

fail() { { echo "FAIL: $*"; for f in "$WORK"/*.out; do echo "--- $f"; cat "$f"; done; } >&2; exit 1; }
declare -A IN=()
start() {  # name
  mkdir -p "$WORK/$1/downloads"  # the support directory is the start-up's to create
  mkfifo "$WORK/$1.in"
  ip netns exec "$NS" env QT_QPA_PLATFORM=offscreen "$UITOOL" engine --support "$WORK/$1/support" \
    --downloads "$WORK/$1/downloads" --discovery host --locale en_US <"$WORK/$1.in" >"$WORK/$1.out" 2>"$WORK/$1.err" &
  PIDS+=($!)
  local fd
  exec {fd}>"$WORK/$1.in"
  IN[$1]=$fd
}
# shellcheck source=../../../tests/lib/line_driver.sh
source "$(dirname "$0")/../../../tests/lib/line_driver.sh"
# Polls `snapshot` until it matches.
wait_snapshot() {  # name, pattern
  for _ in $(seq 300); do
    ask "$1" snapshot '^snapshot ' | grep -Eq -- "$2" && return 0
    sleep 0.1
  done
  fail "$1's snapshot never matched /$2/"
}
# The exact number of lines, after a pause long enough for a duplicate to show.
exactly() {  # name, pattern, count
  wait_count "$1" "$2" "$3"
  say "$1" snapshot; ask "$1" snapshot '^snapshot ' >/dev/null
  [[ "$(count "$1" "$2")" == "$3" ]] || fail "$1 printed /$2/ $(count "$1" "$2") times, not $3"
}

start a; start b
READY_A="$(wait_line a '^ready ')"; READY_B="$(wait_line b '^ready ')"
A_ID="$(field "$READY_A" device_id)"; A_PORT="$(field "$READY_A" port)"
B_ID="$(field "$READY_B" device_id)"; B_PORT="$(field "$READY_B" port)"
[[ "$A_ID" =~ ^[0-9a-f]{32}$ && "$B_ID" =~ ^[0-9a-f]{32}$ ]] || fail "device ids"
[[ "$(stat -c %a "$WORK/a/support")" == 700 ]] || fail "support directory mode $(stat -c %a "$WORK/a/support")"
[[ -f "$WORK/a/support/receive-folder-name" ]] || fail "the folder name was not kept at the first start"
grep -q '^host pelvane/native_discovery start {"capabilities":"tls,blake3,files-v1,platform-linux",' "$WORK/a.out" \
  || fail "the host was not asked to advertise with platform-linux"

# A new name is advertised anew.
[[ "$(ask a "rename Alice" '^result ')" == "result true message=none" ]] || fail "rename"
wait_line a '^host pelvane/native_discovery start .*"name":"Alice"' >/dev/null

caps='["tls","blake3","files-v1","platform-linux"]'
say a "discover {\"type\":\"resolved\",\"instance\":\"bob\",\"id\":\"$B_ID\",\"name\":\"Bob\",\"addresses\":[\"$ADDR:$B_PORT\"],\"capabilities\":$caps}"
say b "discover {\"type\":\"resolved\",\"instance\":\"alice\",\"id\":\"$A_ID\",\"name\":\"Alice\",\"addresses\":[\"$ADDR:$A_PORT\"],\"capabilities\":$caps}"
wait_snapshot a "devices=$B_ID "
wait_snapshot b "devices=$A_ID "

mkdir -p "$WORK/src"
head -c 300000 /dev/urandom >"$WORK/src/one.bin"
head -c 1000 /dev/urandom >"$WORK/src/two.bin"
head -c 1000 /dev/urandom >"$WORK/src/three.bin"
head -c 1000 /dev/urandom >"$WORK/src/four.bin"

# Send and accept: one offer event, one completion on each side.
SENT="$(ask a "send $B_ID $WORK/src/one.bin" '^result ')"
[[ "$SENT" =~ ^result\ true\ transfer=outgoing-[0-9]+\ message=none$ ]] || fail "send: $SENT"
OUT1="$(field "$SENT" transfer)"
OFFER="$(wait_line b '^event incoming offer ')"
IN1="$(awk '{print $4}' <<<"$OFFER")"
[[ "$OFFER" == "event incoming offer $IN1 peer=Alice items=1" ]] || fail "offer line: $OFFER"
[[ "$(ask b "decide $IN1 accept" '^result ')" == "result true message=none" ]] || fail "accept"
exactly b "^event completed $IN1$" 1
exactly a "^event completed $OUT1$" 1
cmp -s "$WORK/src/one.bin" "$WORK/b/downloads/Pelvane/one.bin" || fail "received file differs"
# The finished transfer's details: its stored snapshot, then the end of the stream.
say b "details $IN1"
wait_line b "^details-end $IN1$" >/dev/null
grep -q "^details $IN1 items=1 omitted=0 completed=1$" "$WORK/b.out" || fail "details of $IN1"

# The same file again: the receiver already has it, a skipped completion.
OUT2="$(field "$(ask a "send $B_ID $WORK/src/one.bin" '^result ')" transfer)"
wait_count b '^event incoming offer ' 2
IN2="$(grep '^event incoming offer ' "$WORK/b.out" | sed -n 2p | awk '{print $4}')"
ask b "decide $IN2 accept" '^result ' >/dev/null
exactly a "^event completed $OUT2$" 1
exactly b "^event completed $IN2$" 1

# Rejected: the sender's transfer fails once.
OUT3="$(field "$(ask a "send $B_ID $WORK/src/two.bin" '^result ')" transfer)"
wait_count b '^event incoming offer ' 3
IN3="$(grep '^event incoming offer ' "$WORK/b.out" | sed -n 3p | awk '{print $4}')"
[[ "$(ask b "decide $IN3 reject" '^result ')" == "result true message=none" ]] || fail "reject"
exactly a "^event failed $OUT3 code=" 1

# Every prompted offer was announced once and, once it left the list (accepted or rejected),
# withdrawn once.
for id in "$IN1" "$IN2" "$IN3"; do
  [[ "$(count b "^event incoming offer $id ")" == 1 ]] || fail "offer $id announced again"
  [[ "$(count b "^event incoming cancel $id ")" == 1 ]] || fail "offer $id not withdrawn once"
done

# A second command while one runs is refused at once, before the first answers.
BEFORE="$(count a '^result ')"
say a "twice refresh"
wait_count a '^result ' $((BEFORE + 2))
[[ "$(grep '^result ' "$WORK/a.out" | sed -n "$((BEFORE + 1))p")" == "result false message=none" ]] || fail "twice"

# Auto-receive from a verified device: the transfer shows up without a prompt, one event.
A_IDENTITY="$("$DEVTOOL" identity "$WORK/a/support")"
[[ "$(ask b "rule $A_ID on" '^result ')" == "result false message=auto_receive_invalid_identity" ]] \
  || fail "a rule for a discovery id was accepted"
# The accepted offers made A verified; the device list shows it with the next observation.
say b "discover {\"type\":\"resolved\",\"instance\":\"alice\",\"id\":\"$A_ID\",\"name\":\"Alice\",\"addresses\":[\"$ADDR:$A_PORT\"],\"capabilities\":$caps}"
RULE=""
for _ in $(seq 100); do
  RULE="$(ask b "rule $A_IDENTITY on" '^result ')"
  [[ "$RULE" == "result true message=none" ]] && break
  sleep 0.1
done
[[ "$RULE" == "result true message=none" ]] || fail "rule: $RULE"
OUT5="$(field "$(ask a "send $B_ID $WORK/src/four.bin" '^result ')" transfer)"
exactly b '^event incoming autoReceive incoming-[0-9]+ peer=Alice items=1$' 1
exactly a "^event completed $OUT5$" 1

[[ "$(ask b "rule $A_IDENTITY off" '^result ')" == "result true message=none" ]] || fail "rule off"

# Blocked: A's next offer is refused by B without a prompt, and A's send fails once.
OUT6="$(field "$(ask a "send $B_ID $WORK/src/three.bin" '^result ')" transfer)"
wait_count b '^event incoming offer ' 4
IN6="$(grep '^event incoming offer ' "$WORK/b.out" | sed -n 4p | awk '{print $4}')"
[[ "$(ask b "decide $IN6 block" '^result ')" == "result true message=none" ]] || fail "block"
exactly a "^event failed $OUT6 code=" 1
OUT7="$(field "$(ask a "send $B_ID $WORK/src/two.bin" '^result ')" transfer)"
exactly a "^event failed $OUT7 code=" 1
[[ "$(count b '^event incoming offer ')" == 4 ]] || fail "a blocked device was prompted"
[[ "$(ask b "unblock $A_IDENTITY" '^result ')" == "result true message=none" ]] || fail "unblock"
ask a "send $B_ID $WORK/src/two.bin" '^result ' >/dev/null
wait_count b '^event incoming offer ' 5

say a quit; say b quit
for pid in "${PIDS[@]}"; do wait "$pid" || fail "an engine exited with $?"; done
PIDS=()
echo "engine pair netns: all checks passed"
