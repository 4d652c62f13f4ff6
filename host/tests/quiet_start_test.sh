#!/usr/bin/env bash
# A normal start prints nothing: the built install folder's pelvane, started on a fresh home under a
# private Xvfb and session bus, shows its window and ends on SIGTERM with nothing on stderr. The
# build's scan of the window's QML imports finds every module it names.
#   quiet_start_test.sh BUNDLE_DIR QMLIMPORTSCANNER QT_QML_DIR BUILD_DIR
set -euo pipefail
bundle=$1 scanner=$2 qt_qml=$3 build=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  if [[ ${CI:-} == true ]]; then echo "FAIL: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
for tool in Xvfb xdotool dbus-daemon; do command -v "$tool" >/dev/null || skip "missing $tool"; done
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What the build runs for the window's test program: every import resolves to a module folder.
(cd "$root/ui/app" && timeout 120 "$scanner" -rootPath "$root/ui/app" -cmake-output -output-file "$tmp/imports.cmake" \
  -importPath "$build/ui/app" -importPath "$qt_qml") 2>"$tmp/scan.err" >/dev/null || true
[[ ! -s $tmp/scan.err ]] || fail "the QML import scan printed: $(cat "$tmp/scan.err")"

exec 5>"$tmp/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$tmp/xvfb.err" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [[ -s $tmp/display ]] && break; sleep 0.1; done
[[ -s $tmp/display ]] || skip "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME WAYLAND_DISPLAY QT_QPA_PLATFORM QT_LOGGING_RULES QT_DEBUG_PLUGINS
# A session bus of its own; no system bus, so nothing is announced on the network.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$tmp/bus" 2>"$tmp/bus.err")
pids+=("$(sed -n 2p <<<"$bus")")
export DBUS_SESSION_BUS_ADDRESS=$(head -1 <<<"$bus") DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-system-bus

"$bundle/bin/pelvane" >"$tmp/out" 2>"$tmp/err" &
app=$!
pids+=("$app")
# Every thread's stack of a process that does not end, for the failure message.
stacks() {
  command -v gdb >/dev/null && timeout 60 gdb -p "$1" -batch -ex "thread apply all bt" 2>&1 | grep -E '^(Thread|#)' | head -200
}
# The window on the screen: the start is done. Each query is bounded, so that a wedged display
# fails the test with a message instead of running into ctest's time-out.
shown=false
for _ in $(seq 1200); do
  if timeout 10 xdotool search --onlyvisible --name '^Pelvane$' >/dev/null 2>&1; then shown=true; break; fi
  kill -0 "$app" 2>/dev/null || fail "pelvane ended at start: $(cat "$tmp/err")"
  sleep 0.1
done
[[ $shown == true ]] || fail "no window after 120 s: $(cat "$tmp/err")"
kill -TERM "$app"
for _ in $(seq 600); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then
  fail "pelvane still runs 60 s after SIGTERM; its threads:"$'\n'"$(stacks "$app")"$'\n'"stderr: $(cat "$tmp/err")"
fi
status=0
wait "$app" || status=$?
[[ $status == 0 ]] || fail "exit status $status after SIGTERM"
if [[ -s $tmp/err ]]; then
  echo "--- stderr of the start"
  cat "$tmp/err"
  fail "a normal start printed $(wc -l <"$tmp/err") lines"
fi
echo "the window opened and nothing was printed"
