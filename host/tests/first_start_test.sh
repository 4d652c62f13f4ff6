#!/usr/bin/env bash
# The program's first start in a fresh home under umask 022, without XDG_RUNTIME_DIR and with
# another account's folder where an older fallback put the instance socket: what it keeps for
# itself is the owner's alone, the receive folder keeps the user's modes, a second start hands
# over and exits without an engine of its own, and a start narrows folders left wider.
# It runs in a mount namespace with a /tmp of its own (root); else it is skipped, or fails under
# CI=true.
#   first_start_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
app=$build/bundle/bin/pelvane

skip() {
  if [[ ${CI:-} == true ]]; then
    echo "FAIL: cannot run under CI: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

if [[ ${PELVANE_PRIVATE_TMP:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || skip "a /tmp of its own needs root"
  unshare -m true 2> /dev/null || skip "cannot create a mount namespace"
  PELVANE_PRIVATE_TMP=1 exec bash "$(dirname "$0")/../../tests/lib/private_tmp.sh" \
    bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$build"
fi

[[ -x $app ]] || { echo "FAIL: $app is not built" >&2; exit 1; }
umask 022
tmp=$(mktemp -d /tmp/pelvane-first-start-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {  # seconds command...: polls until the command succeeds
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

export HOME=$tmp/home QT_QPA_PLATFORM=offscreen
mkdir "$HOME"
unset XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME PELVANE_SUPPORT_DIR PELVANE_DOWNLOADS_DIR \
  PELVANE_CACHE_DIR DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus
data=$HOME/.local/share/Pelvane
cache=$HOME/.cache/Pelvane

# Made in advance by another account.
foreign=/tmp/pelvane-runtime-$(id -u)
mkdir -m 755 "$foreign"
chown 65534:65534 "$foreign"

started() { [[ -s $data/listener-port.v1 && -s $data/diagnostics.log && -d $data/updates ]]; }
start() {  # log file: starts the program in the background, waits for its engine
  "$app" > "$1" 2>&1 &
  pids+=($!)
  wait_for 60 started || fail "the engine did not start: $(cat "$1")"
}
stop() {
  kill -TERM "${pids[-1]}"
  local status=0
  wait "${pids[-1]}" || status=$?
  [[ $status == 0 ]] || fail "exit after SIGTERM: $status"
}
open_to_others() {
  find "$data" "$cache" -perm /077 -printf '%m %p\n' 2> /dev/null | sed "s|$HOME/||" || true
}

start "$tmp/first.log"
first=${pids[-1]}
status=0
timeout 60 "$app" > "$tmp/second.log" 2>&1 || status=$?
[[ $status == 0 ]] || fail "second start: exit $status: $(cat "$tmp/second.log")"
kill -0 "$first" || fail "the first instance ended: $(cat "$tmp/first.log")"
wide=$(open_to_others)
[[ -z $wide ]] || fail "open to group or others after the first start:"$'\n'"$wide"
receive=$(stat -c %a "$HOME/Downloads/Pelvane")
[[ $receive == 755 ]] || fail "the receive folder has mode $receive, not the user's 755"
stop

# Folders an older start left wider are narrowed when the program starts.
chmod 755 "$data" "$data/updates"
rm "$data/listener-port.v1"
start "$tmp/again.log"
wide=$(open_to_others)
[[ -z $wide ]] || fail "open to group or others after a start on wider folders:"$'\n'"$wide"
stop
echo ok
