#!/usr/bin/env bash
# One-way send throughput on 127.0.0.1: pelvane-devtool send of a 2 GiB file to the scripted
# receiver (acknowledging at once), as a ratio to 4 MiB chunks over a bare SecureConnection in
# the same run (pelvane-bench-transport's payload benchmark); CPU seconds per GiB and peak RSS of
# the sending process; and the time from the ResumeMap to the first resent byte for a 1 GiB
# file resumed at 90 %.
#   bench/send_bench.sh BUILD_DIR
set -euo pipefail
BUILD="$(realpath "$1")"
DEVTOOL="$BUILD/bin/pelvane-devtool"
RECEIVER="$BUILD/bin/pelvane-session-scripted-receiver"
TRANSPORT_BENCH="$BUILD/bin/pelvane-bench-transport"
WORK="$(mktemp -d)"
RECEIVER_PID=""
cleanup() {
  [[ -n "$RECEIVER_PID" ]] && kill "$RECEIVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_receiver() {  # name, options...
  local name="$1"; shift
  "$RECEIVER" "$WORK/r-$name" receive "$@" > "$WORK/$name.recv" 2>&1 &
  RECEIVER_PID=$!
  for _ in $(seq 100); do grep -q "^ready" "$WORK/$name.recv" && break; sleep 0.1; done
  PORT="$(sed -n 's/^ready port=\([0-9]*\) .*/\1/p' "$WORK/$name.recv")"
  DEVICE="$(sed -n 's/.* device_id=\([0-9a-f]*\)$/\1/p' "$WORK/$name.recv")"
}
stop_receiver() { kill "$RECEIVER_PID" 2>/dev/null || true; wait "$RECEIVER_PID" 2>/dev/null || true; RECEIVER_PID=""; }

head -c $((2 * 1024 * 1024 * 1024)) /dev/urandom > "$WORK/two.bin"
head -c $((1024 * 1024 * 1024)) "$WORK/two.bin" > "$WORK/one.bin"

# Baseline: 4 MiB chunks over a bare SecureConnection.
bare="$("$TRANSPORT_BENCH" --benchmark_filter=PayloadThroughput --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; print("%.1f" % json.load(sys.stdin)["benchmarks"][0]["secure_MiB_s"])')"

# The send.
start_receiver plain
/usr/bin/time -f "%e %U %S %M" -o "$WORK/time" \
  "$DEVTOOL" send "$WORK/s-plain" "127.0.0.1:$PORT" --expect "$DEVICE" "$WORK/two.bin" > "$WORK/plain.out" 2>&1
stop_receiver
read -r wall user sys rss_kib < "$WORK/time"
grep -q "^sent " "$WORK/plain.out" || { tail -5 "$WORK/plain.out"; exit 1; }
timing="$(grep -o 'SEND timing .*' "$WORK/plain.out")"
send_mib_s="$(awk -v w="$wall" 'BEGIN { printf "%.1f", 2048 / w }')"

# Resume of a 1 GiB file whose receiver holds the first 90 % (aligned to 4 MiB).
held=$(( (1024 * 9 / 10) / 4 * 4 * 1024 * 1024 ))
start_receiver resume --drop-after-chunks 1 --resume "0:0-$held"
"$DEVTOOL" send "$WORK/s-resume" "127.0.0.1:$PORT" --expect "$DEVICE" "$WORK/one.bin" > "$WORK/resume.out" 2>&1
stop_receiver
map_ms="$(sed -n 's/^map_sent ms=//p' "$WORK/resume.recv")"
first_ms="$(sed -n 's/^resumed_first_chunk ms=//p' "$WORK/resume.recv")"

echo "send 2 GiB: wall_s=$wall MiB_s=$send_mib_s cpu_s_per_GiB=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", (u + s) / 2 }') peak_rss_MiB=$((rss_kib / 1024))"
echo "  $timing"
echo "bare SecureConnection 4 MiB chunks: MiB_s=$bare; send / bare = $(awk -v a="$send_mib_s" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')"
echo "resume at 90 % of 1 GiB: map_to_first_resent_byte_ms=$((first_ms - map_ms))"
