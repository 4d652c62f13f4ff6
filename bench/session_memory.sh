#!/usr/bin/env bash
# Peak RSS of each engine over a session's life, not only one transfer: two `pelvane-devtool run`
# engines in a network namespace of their own.
#   bench/session_memory.sh [BUILD_DIR]          (default: $PELVANE_BUILD_DIR or ./build)
# Cases (PELVANE_BENCH_ROWS="two resume", default both):
#   two     one sending engine sends two large files one after the other: each side's peak after
#           the first and after the second
#   resume  the receiver is killed (-9) at half of a large file and started again; the sender
#           resumes: the sender's peak over the whole, the restarted receiver's peak
# Sizes: PELVANE_BENCH_TWO_MIB=2048 (each file of "two"), PELVANE_BENCH_RESUME_MIB=1024.
# Target: 64 MiB per side. PELVANE_BENCH_WRAP_A="heaptrack -o FILE" runs the sender under a
# profiler, PELVANE_BENCH_WRAP_B the (first) receiver; each case starts its engines afresh and
# writes the same FILE, so profile one case at a time.
# Needs root (namespaces).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(realpath "${1:-${PELVANE_BUILD_DIR:-$ROOT/build}}")"
DEVTOOL="$BUILD/bin/pelvane-devtool"
TWO_MIB="${PELVANE_BENCH_TWO_MIB:-2048}"
RESUME_MIB="${PELVANE_BENCH_RESUME_MIB:-1024}"
ROWS_WANTED=" ${PELVANE_BENCH_ROWS:-two resume} "
wants() { [[ "$ROWS_WANTED" == *" $1 "* ]]; }
[[ -x "$DEVTOOL" ]] || { echo "session_memory: no $DEVTOOL (build first)" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "session_memory: needs root for the network namespace" >&2; exit 1; }

SHM="$(mktemp -d /dev/shm/pvsessmem.XXXXXX)"
BENCH=session_memory
source "$ROOT/bench/engine_pair.sh"

SRC="$SHM/src"
RECV="$SHM/recv"
mkdir -p "$SRC" "$RECV"
write_random() {  # file, MiB
  openssl enc -aes-256-ctr -pass "pass:pelvane-bench-$2" -nosalt -pbkdf2 < /dev/zero 2>/dev/null |
    head -c $(($2 * 1048576)) > "$1" || true
  [[ "$(stat -c %s "$1")" == $(($2 * 1048576)) ]] || { note "could not write $1"; exit 1; }
}

hwm_mib() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
ROWS=()
row() { ROWS+=("$(printf '%-44s %9s %9s %9s %9s' "$@")"); }

count_lines() { grep -E -c -- "$2" "$SHM/$1.out" 2>/dev/null || true; }
# Waits until the pattern has been printed at least $3 times.
wait_count() {  # name, pattern, count [, seconds]
  local limit=$(( ${4:-600} * 50 ))
  for ((n = 0; n < limit; n++)); do
    (( $(count_lines "$1" "$2") >= $3 )) && return 0
    sleep 0.02
  done
  note "$1 never printed /$2/ $3 times"
  tail -20 "$SHM/$1.out" >&2
  exit 1
}
# Sends a path from a to b (the nth offer b sees) and waits for both sides' completion.
send_and_wait() {  # path, n
  say a "send $B_ID $1"
  wait_count b '^offer id=' "$2" 120
  local offer
  offer="$(grep -E -- '^offer id=' "$SHM/b.out" | sed -n "$2p" | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
  say b "decide $offer accept"
  wait_line b "^transfer id=$offer direction=receive status=(Completed|Failed) " 3600 >/dev/null
  grep -q "^transfer id=$offer direction=receive status=Completed " "$SHM/b.out" ||
    { note "transfer failed"; grep "^transfer id=$offer" "$SHM/b.out" >&2; exit 1; }
  wait_count a '^transfer id=[^ ]* direction=send status=Completed ' "$2" 60
}

# ---- two sends, one after the other ----
if wants two; then
  note "two sends of $TWO_MIB MiB from one engine"
  write_random "$SRC/first.bin" "$TWO_MIB"
  ln "$SRC/first.bin" "$SRC/second.bin"
  pair "$RECV"
  send_and_wait "$SRC/first.bin" 1
  cmp -s "$SRC/first.bin" "$RECV/first.bin" || { note "first file differs"; exit 1; }
  row "first send of $TWO_MIB MiB (peak, now)" "$(hwm_mib "${PID[a]}")" "$(rss_mib "${PID[a]}")" \
    "$(hwm_mib "${PID[b]}")" "$(rss_mib "${PID[b]}")"
  rm -f "$RECV/first.bin"
  send_and_wait "$SRC/second.bin" 2
  cmp -s "$SRC/second.bin" "$RECV/second.bin" || { note "second file differs"; exit 1; }
  row "second send of $TWO_MIB MiB (peak, now)" "$(hwm_mib "${PID[a]}")" "$(rss_mib "${PID[a]}")" \
    "$(hwm_mib "${PID[b]}")" "$(rss_mib "${PID[b]}")"
  stop_engine a; stop_engine b
  rm -f "$RECV"/* "$SRC"/*
fi


# ---- the receiver killed at half and started again ----
if wants resume; then
  note "kill -9 of the receiver at half of $RESUME_MIB MiB, restart, resume"
  write_random "$SRC/large.bin" "$RESUME_MIB"
  pair "$RECV"
  say a "send $B_ID $SRC/large.bin"
  offer="$(wait_line b '^offer id=' | tail -1 | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
  say b "decide $offer accept"
  wait_part "$RECV" "$((RESUME_MIB * 1048576 / 2))"
  first_b="$(hwm_mib "${PID[b]}")"
  kill -9 "${PID[b]}"; reap "${WRAPPER[b]}"
  exec {IN[b]}>&-
  killed_a="$(hwm_mib "${PID[a]}")"
  mv "$SHM/b.out" "$SHM/b-first.out"
  unset 'PELVANE_BENCH_WRAP_B'
  start_engine b "$RECV"
  say a "observe $B_ID $ADDR:$(field b listener_port) name=b"
  wait_line b "^transfer id=[^ ]* direction=receive status=Completed " 600 >/dev/null
  wait_line a "^transfer id=[^ ]* direction=send status=Completed " 60 >/dev/null
  cmp -s "$SRC/large.bin" "$RECV/large.bin" || { note "resumed file differs"; exit 1; }
  row "$RESUME_MIB MiB, receiver killed at half (peak)" "$killed_a" "" "$first_b" ""
  row "  after the resume (peak, now)" "$(hwm_mib "${PID[a]}")" "$(rss_mib "${PID[a]}")" \
    "$(hwm_mib "${PID[b]}")" "$(rss_mib "${PID[b]}")"
  stop_engine a; stop_engine b
fi

echo "bench/session_memory.sh $(date -u +%Y-%m-%dT%H:%MZ) target 64 MiB per side"
printf '%-44s %9s %9s %9s %9s\n' case sendPeak sendNow recvPeak recvNow
printf '%-44s %9s %9s %9s %9s\n' '' MiB MiB MiB MiB
printf '%s\n' "${ROWS[@]}"
