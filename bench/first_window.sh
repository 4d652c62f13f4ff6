#!/usr/bin/env bash
# Time to the first window on a fresh machine: a fresh clone, an empty compiler cache, scripts/run
# pinned to a few cores (default two: 0,1) under a private Xvfb, with no system bus (nothing is
# announced on the network). Prints the wall and CPU time from the start of
# scripts/run to the window on the screen, and how many build steps ran.
#   bench/first_window.sh [CPUS] [COMMIT]      (COMMIT defaults to HEAD)
# The packages are installed first (scripts/setup), so their download is not counted. The build's
# step log is kept in /tmp/pelvane-first-window-last.ninja_log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
commit=$(git -C "$root" rev-parse "${2:-HEAD}")
work=$(mktemp -d /tmp/pelvane-first-window.XXXXXX)
pids=()
run=
cleanup() {
  # scripts/run and everything it started run in a process group of their own.
  [[ -z $run ]] || kill -9 -- "-$run" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/setup"
git clone -q --no-hardlinks "$root" "$work/clone"
git -C "$work/clone" checkout -q "$commit"

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.err" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

echo "first_window: $(git -C "$root" log --oneline -1 "$commit"), cpus $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
started=$(date +%s.%N)
# scripts/run ends in the program (exec): the CPU time its process has collected from the children
# it waited for is the whole build's.
CCACHE_DIR=$work/ccache setsid dbus-run-session -- taskset -c "$cpus" "$work/clone/scripts/run" \
  >"$work/run.log" 2>&1 &
run=$!
pids+=($run)
window=
until [[ -n $window ]]; do
  kill -0 "$run" 2>/dev/null || { echo "first_window: scripts/run ended; its log ends:"; tail -n 40 "$work/run.log"; exit 1; }
  sleep 1
  window=$(timeout 20 xdotool search --onlyvisible --name '^Pelvane$' 2>/dev/null | head -1 || true)
done
now=$(date +%s.%N)
# scripts/run became the program, a child of dbus-run-session (which setsid became).
cpu=0
for pid in $run $(pgrep -P "$run"); do
  [[ -r /proc/$pid/stat ]] || continue
  cpu=$(awk -v hz="$(getconf CLK_TCK)" -v sum="$cpu" '{ sub(/^.*\) /, ""); print sum + ($12 + $13 + $14 + $15) / hz }' "/proc/$pid/stat")
done
steps=$(grep -o '^\[[0-9]*/[0-9]*\]' "$work/run.log" | tail -1 | sed 's|.*/||; s|]||')
# Kept for a look at where the time went (each step's start and end in ms).
cp "$work/clone/build/.ninja_log" /tmp/pelvane-first-window-last.ninja_log
printf 'first_window: the window after %.0f s wall, %.0f s CPU; %s build steps\n' \
  "$(awk -v a="$started" -v b="$now" 'BEGIN { print b - a }')" "$cpu" "$steps"
