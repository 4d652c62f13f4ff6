#!/usr/bin/env bash
# pelvane-update apply killed (SIGKILL, injected by strace) before each system call that
# changes a file, a folder or a process, and at each step of the health wait: once during an
# install with relaunch, once during the start-of-run recovery after an install killed in its
# health wait. After every kill the installed bundle is the old one or the new one, complete;
# the next run puts right what is left (rolling back a new build that never confirmed its
# health) and the update ends installed with nothing beside it.
# Usage: apply_kill_test.sh PROGRAM
set -euo pipefail
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-update-kill-$$-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
# shellcheck source=apply_common.sh
source "$(dirname "$0")/apply_common.sh"

need_strace

# Calls a kill lands before; openat only when it may create or write. A write is not one: the
# open before it is.
calls=openat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,fsync,fdatasync,syncfs
calls+=,fchmod,fchmodat,fchown,fchownat,utimensat,symlink,symlinkat,link,linkat,ftruncate,flock
calls+=,clone,clone3,vfork,clock_nanosleep,wait4

# The new build records its pid, takes a moment to start, then reports its health.
new_script="echo \$\$ > \"\$PELVANE_SUPPORT_DIR/new.pid\"
sleep 0.3
printf 42 > \"\$PELVANE_SUPPORT_DIR/updates/health\""
make_bundle "$app" 41
stage 42 "$tmp/release.key" "$new_script"
cp -a "$tmp/opt" "$tmp/clean"

restore() {  # snapshot
  local pid
  if [[ -f $support/new.pid ]]; then
    pid=$(< "$support/new.pid")
    # A new build of the last trial may still be starting; it is ended before the next one.
    if [[ -n $pid ]]; then kill -9 "$pid" 2> /dev/null || true; fi
  fi
  rm -rf "$tmp/opt" "$support/new.pid"
  cp -a "$tmp/$1" "$tmp/opt"
  printf 41 > "$health"
  : > "$work/apply.log"
}

# The build of the installed bundle when its tree matches its seal exactly, else "broken".
installed_build() {
  local line build=broken
  if "$program" verify-bundle --bundle "$app" > /dev/null 2>&1; then
    while IFS= read -r line; do
      [[ $line == version=* ]] && build=${line#version=}
    done < "$app/bundle-info"
  fi
  echo "$build"
}
beside_app() {
  local names=() entry
  for entry in "$tmp/opt"/* "$tmp/opt"/.[!.]*; do
    [[ -e $entry || -L $entry ]] && names+=("${entry##*/}")
  done
  echo "${names[*]}"
}

# The installer's calls of the set in the undisturbed run: "name index confirmed" for each
# call a kill lands before (index: its number among the calls of its name; confirmed: 1 once
# the record of the new build's health confirmation exists). With until, the list ends where
# the package is opened.
points() {  # [until]
  awk -v until="${1:-}" '
    until != "" && index($0, until) { exit }
    match($0, /^[a-z0-9_]+\(/) {
      name = substr($0, 1, RLENGTH - 1)
      count[name]++
      if (name == "openat" && $0 !~ /O_(WRONLY|RDWR|CREAT)/) next
      print name, count[name], confirmed
      if (index($0, "\".pelvane-confirmed\"")) confirmed = 1
    }' confirmed=0 "$tmp/reference"
}

# After a kill: the installed bundle is the old or the new one, complete; the next run puts
# right what is left, rolling back a new build that never confirmed its health.
check_after_kill() {  # label confirmed
  local label=$1 confirmed=$2 build wait_pid lines
  build=$(installed_build)
  [[ $build == 41 || $build == 42 ]] || fail "$label: installed bundle neither the old nor the new one"
  [[ $confirmed == 0 || $build == 42 ]] || fail "$label: confirmed, yet the old build is in place"
  # The application that the next run waits for: the new build, if one was started.
  wait_pid=$(dead_pid)
  if [[ -s $support/new.pid ]] && kill -0 "$(< "$support/new.pid")" 2> /dev/null; then
    wait_pid=$(< "$support/new.pid")
  fi
  lines=$(messages | wc -l)
  run apply --package "$work/update.zip" --app "$app" --health "$health" --work "$work" --platform linux \
    --wait-pid "$wait_pid" --build 42 --relaunch false
  local rolled_back=no
  messages | tail -n +$((lines + 1)) |
    grep -qxF "new build of an earlier run never confirmed its health; rolling back" && rolled_back=yes
  if ((confirmed)); then
    expect_eq "$status:$out:$err:$rolled_back" "1::update.version:no" "$label: run after the kill"
  else
    expect_eq "$status:$out:$err" "0:installed build 42:" "$label: run after the kill"
    expect_eq "$rolled_back" "$([[ $build == 42 ]] && echo yes || echo no)" "$label: rollback of the new build"
  fi
  expect_eq "$(installed_build)" 42 "$label: installed at the end"
  expect_eq "$(beside_app)" pelvane "$label: beside the bundle at the end"
}

sweep() {  # name snapshot relaunch [until]
  local name=$1 snapshot=$2 relaunch=$3 call index confirmed killed=0 total=0
  restore "$snapshot"
  # shellcheck disable=SC2046
  traced -qq -o "$tmp/reference" -e trace="$calls" "$program" $(apply_args 42 "$relaunch") > "$tmp/out"
  expect_eq "$(< "$tmp/out")" "installed build 42" "$name: undisturbed run"
  local list
  list=$(points "${4:-}")
  [[ -n $list ]] || fail "$name: no calls traced"
  while read -r call index confirmed; do
    restore "$snapshot"
    status=0
    # The shell's report of the kill goes to /dev/null too.
    # shellcheck disable=SC2046
    { traced -qq -o /dev/null -e trace="$call" -e inject="$call:signal=SIGKILL:when=$index" \
      "$program" $(apply_args 42 "$relaunch") > /dev/null 2>&1; } 2> /dev/null || status=$?
    total=$((total + 1))
    if ((status == 137)); then
      killed=$((killed + 1))
    else
      confirmed=1  # the run went through: its count of these calls differed from the reference
    fi
    check_after_kill "$name, kill before $call #$index (status $status)" "$confirmed"
  done <<< "$list"
  ((killed > 0)) || fail "$name: no run was killed"
  echo "$name: $killed of $total runs killed, each put right by the next run"
}

# An install with relaunch, killed at every point, the health wait included.
sweep install clean true

# The state of an install killed in its health wait (the new build then reports its health,
# which must not count), with leftovers of other runs beside it; the next run killed at every
# point up to the extraction of the package.
restore clean
status=0
# shellcheck disable=SC2046
{ traced -qq -o /dev/null -e trace=clock_nanosleep -e inject=clock_nanosleep:signal=SIGKILL:when=1 \
  "$program" $(apply_args 42 true) > /dev/null 2>&1; } 2> /dev/null || status=$?
expect_eq "$status" 137 "kill in the health wait"
wait_for_line "$health" 42
grep -qx version=42 "$app/bundle-info" || fail "health wait: new build not in place"
[[ -d $tmp/opt/.pelvane-backup ]] || fail "health wait: no backup"
mkdir -p "$tmp/opt/.pelvane-update-43/Pelvane/bin" "$tmp/opt/.pelvane-failed/lib"
touch "$tmp/opt/.pelvane-update-43/Pelvane/bin/pelvane" "$tmp/opt/.pelvane-failed/lib/x"
rm -rf "$tmp/stranded"
cp -a "$tmp/opt" "$tmp/stranded"
sweep recovery stranded false "$work/update.zip"
echo ok
