#!/usr/bin/env bash
# A window host whose first start never becomes ready (a wrapper that hangs it) must fail the
# session test, with the X server's state and the stacks shown, and not be started again.
# usage: hung_host_test.sh BIN_DIR
set -euo pipefail
BIN="$(cd "$1" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

mkdir "$WORK/bin"
for f in "$BIN"/*; do ln -s "$f" "$WORK/bin/"; done
rm "$WORK/bin/pelvane-ui-window-host"
cat >"$WORK/bin/pelvane-ui-window-host" <<SH
#!/bin/sh
if mkdir "$WORK/started" 2>/dev/null; then exec sleep 100000; fi
echo started-again >>"$WORK/starts"
exec "$BIN/pelvane-ui-window-host" "\$@"
SH
chmod +x "$WORK/bin/pelvane-ui-window-host"

status=0
# The hung start never becomes ready, however long the wait: a short one keeps this test cheap.
PELVANE_SESSION_READY_WAIT=20 bash "$HERE/session_test.sh" "$WORK/bin" >"$WORK/out" 2>&1 || status=$?
((status == 77)) && { cat "$WORK/out"; exit 77; }
fail() { echo "FAIL: $*"; echo "--- the session test's output"; cat "$WORK/out"; exit 1; }
((status != 0)) || fail "the session test passed with a window host that never became ready"
[[ ! -e "$WORK/starts" ]] || fail "the window host was started again"
grep -q "never printed /^ready /" "$WORK/out" || fail "the failure does not say the host never became ready"
grep -q "the X server answers a new client" "$WORK/out" || fail "the failure does not show the X server's state"
stacks="$(sed -n '/^--- threads of sleep/,/^---/p' "$WORK/out")"
if command -v gdb >/dev/null; then
  grep -q '^Thread ' <<<"$stacks" || fail "the failure does not show the hung program's stacks"
fi
echo "the session test failed as it should:"
grep -E "^FAIL|X server|X connection|waiting in" "$WORK/out"
echo "$stacks"
