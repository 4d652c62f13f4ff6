#!/usr/bin/env bash
# The receiver's memory for a large legal manifest: a `pelvane-devtool run` engine receives,
# in a network namespace of its own, the offer of a scripted sender (the test program
# pelvane-receive-scripted-sender) whose manifest holds N one-byte files with L-byte paths; the
# sender ends once the manifest is answered, so the receive fails there. Prints the encoded
# size of the manifest's entries, the receiver's peak RSS (VmHWM) and its RSS 5 s after the
# receive ended, against idle: its RSS 3 s after the same receive of a 100-entry manifest.
#   bench/manifest_memory.sh [BUILD_DIR] [N] [L]      (defaults: ./build 100000 4096; as root)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(realpath "${1:-$ROOT/build}")"
N="${2:-100000}"
L="${3:-4096}"
DEVTOOL="$BUILD/bin/pelvane-devtool"
SENDER="$BUILD/bin/pelvane-receive-scripted-sender"
for tool in "$DEVTOOL" "$SENDER"; do [[ -x "$tool" ]] || { echo "manifest_memory: no $tool (build it)" >&2; exit 1; }; done
[[ $(id -u) == 0 ]] || { echo "manifest_memory: needs root for the network namespace" >&2; exit 1; }
NS="pvmem$$"
WORK="$(mktemp -d /dev/shm/pvmem.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
NSX=(nsenter "--net=/run/netns/$NS")
rss_mib() { awk -v k="$2" '$1 == k ":" { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
wait_line() {  # file, pattern, seconds
  for ((n = 0; n < $3 * 20; n++)); do
    grep -E -m1 -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "manifest_memory: never saw /$2/ in $1" >&2; tail -5 "$1" >&2; exit 1
}

mkfifo "$WORK/b.in"
"${NSX[@]}" "$DEVTOOL" run "$WORK/b" --recv "$WORK/recv" --name receiver < "$WORK/b.in" > "$WORK/b.out" 2>&1 &
PIDS+=($!)
ENGINE=$!
exec {IN}> "$WORK/b.in"
wait_line "$WORK/b.out" '^ready ' 60 >/dev/null
PORT="$(sed -n 's/^ready .*listener_port=\([0-9]*\).*/\1/p' "$WORK/b.out")"

# One receive of an n-entry manifest: the offer accepted, the sender gone after the plan,
# the receive ended. Prints the peak RSS during it.
receive() {  # n, l, label
  echo 5 > "/proc/$ENGINE/clear_refs"
  "${NSX[@]}" "$SENDER" "$WORK/s-$3" "$PORT" "wide_manifest:$1:$2" "$WORK" > "$WORK/s-$3.out" 2>&1 &
  local sender=$!
  PIDS+=($sender)
  local offer="" before
  before="$(grep -c '^offer id=' "$WORK/b.out" || true)"
  for ((n = 0; n < 12000; n++)); do
    if (( $(grep -c '^offer id=' "$WORK/b.out" || true) > before )); then
      offer="$(grep '^offer id=' "$WORK/b.out" | tail -1 | sed -n 's/^offer id=\([^ ]*\).*/\1/p')"
      break
    fi
    sleep 0.05
  done
  [[ -n "$offer" ]] || { echo "manifest_memory: no offer" >&2; cat "$WORK/s-$3.out" >&2; exit 1; }
  echo "decide $offer accept" >&"$IN"
  wait "$sender" || true
  wait_line "$WORK/b.out" "^transfer id=$offer direction=receive status=(Failed|Retrying|Completed) " 600 >/dev/null
  rss_mib "$ENGINE" VmHWM
}
idle_peak="$(receive 100 "$L" idle)"
sleep 3
idle="$(rss_mib "$ENGINE" VmRSS)"
peak="$(receive "$N" "$L" large)"
sleep 5
after="$(rss_mib "$ENGINE" VmRSS)"
# Encoded entries: id (2 + 16), path (2 or 3 + L), size (2), type (2), content hash (2 + 32).
encoded="$(awk -v n="$N" -v l="$L" 'BEGIN { printf "%.1f", n * (18 + (l < 128 ? 2 : 3) + l + 2 + 2 + 34) / 1048576 }')"
echo "manifest_memory: $N entries, $L-byte paths, encoded $encoded MiB"
echo "receiver RSS idle $idle MiB (peak of the 100-entry receive $idle_peak MiB)"
echo "receiver peak $peak MiB (target $(awk -v e="$encoded" 'BEGIN { printf "%.1f", 1.2 * e + 48 }') MiB = 1.2 x encoded + 48)"
echo "receiver RSS 5 s after $after MiB ($(awk -v a="$after" -v i="$idle" 'BEGIN { printf "%+.1f", 100 * (a - i) / i }') % of idle; target within 10 %)"
# PELVANE_MEM_MAPS=1 also lists the engine's mappings holding more than 1 MiB.
if [[ -n "${PELVANE_MEM_MAPS:-}" ]]; then
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 == "" ? $1 : $6 } /^Rss:/ { if ($2 > 1024) print $2 " kB " name }' \
    "/proc/$ENGINE/smaps" | sort -rn | head -12
fi
echo quit >&"$IN"
