#!/usr/bin/env bash
# How long the window stops answering while a received text opens: pelvane-bench-window's "text"
# cases under a private Xvfb and accessibility bus, with a prober that asks the window over
# AT-SPI every 20 ms (a component's extents, always a round trip) and notes how long each answer
# took. Prints, per case, the bench's largest gaps between frames and event-loop turns and the
# prober's slowest answer between the open and 2 s after the text shows.
# usage: bench/text_dialog_freeze.sh BUILD_BIN_DIR [CASE]   (CASE: 256k-line, 1m-line, 1m-lines, short)
set -euo pipefail
BIN="$(cd "$1" && pwd)"
CASE="${2:-}"
if [[ -z "${PELVANE_FREEZE_INNER:-}" ]]; then
  exec env PELVANE_FREEZE_INNER=1 dbus-run-session -- bash "$0" "$@"
fi
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$WORK/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
exec 5>"$WORK/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.err" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do [[ -s "$WORK/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/display")"
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/atspi.err" 2>&1 &
PIDS+=($!)
sleep 2

cat >"$WORK/probe.py" <<'EOF'
import sys, time
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
Atspi.set_timeout(600000, 600000)  # wait for every answer, however late
out = open(sys.argv[1], "w", buffering=1)
app = None
while app is None:
    d = Atspi.get_desktop(0)
    for i in range(d.get_child_count()):
        a = d.get_child_at_index(i)
        if a is not None and a.get_name() == "pelvane-bench-window":
            app = a
    time.sleep(0.2)
while True:
    t0 = time.monotonic()
    try:
        w = app.get_child_at_index(0)
        w.get_extents(Atspi.CoordType.SCREEN)
    except Exception:
        if time.monotonic() - t0 < 0.5:
            break  # the program has gone
    out.write(f"{t0:.3f} {time.monotonic() - t0:.3f}\n")
    time.sleep(0.02)
EOF

# Each case in a process of its own: a case's freeze does not spill into the next one.
for one in ${CASE:-256k-line 1m-line 1m-lines short}; do
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$BIN/pelvane-bench-window" text "$one" >"$WORK/bench.out" 2>"$WORK/bench.err" &
  BENCH=$!
  /usr/bin/python3 -W ignore "$WORK/probe.py" "$WORK/probe.txt" 2>"$WORK/probe.err" &
  PROBE=$!
  wait "$BENCH" || { cat "$WORK/bench.err" >&2; exit 1; }
  wait "$PROBE" || true
  grep -v ' at ' "$WORK/bench.out" | grep -v '^platform'
  from="$(sed -n "s/^text: $one opening at //p" "$WORK/bench.out")"
  to="$(sed -n "s/^text: $one done at //p" "$WORK/bench.out")"
  slowest="$(awk -v a="$from" -v b="$to" '$1 >= a - 0.05 && $1 <= b { if ($2 > m) m = $2 } END { printf "%.0f", m * 1000 }' "$WORK/probe.txt")"
  echo "text: $one: slowest AT-SPI answer $slowest ms"
done
