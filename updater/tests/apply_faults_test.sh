#!/usr/bin/env bash
# pelvane-update apply against what goes wrong around it: a second run on the same bundle, a
# tree changed between its check and the swap, a run killed while the new build starts, the
# leftovers of earlier runs, what reaches the disk before the swap, deep trees under the usual
# descriptor limit, names beyond ASCII, and a log that is a link.
# Usage: apply_faults_test.sh PROGRAM [SECTION...]; without sections, all of them run.
set -euo pipefail
program=$1
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-update-faults-$$-XXXXXX")
# A run stopped at its pause point is ended with the test.
trap '{ kill $(jobs -p); kill -CONT $(jobs -p); } 2> /dev/null || true; rm -rf "$tmp"' EXIT

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
# shellcheck source=apply_common.sh
source "$(dirname "$0")/apply_common.sh"

# A new installation of build 41 (the keys stay).
fresh() {
  rm -rf "$tmp/opt" "$support" "$tmp"/source-* "$tmp"/work-*
  mkdir -p "$work" "$tmp/opt"
  make_bundle "$app" 41
  printf 41 > "$health"
}
# shellcheck disable=SC2012
beside_app() { ls -A "$tmp/opt" | tr '\n' ' '; }
expect_clean_install() {  # build name: the build installed as packaged, nothing beside it
  expect_eq "$(tree_of "$app")" "$(tree_of "$tmp/source-$1/Pelvane")" "$2: installed tree"
  expect_eq "$(beside_app)" "pelvane " "$2: beside the bundle"
}

# Starts a run that stops itself right before it logs the given message (the installer's pause
# point for tests) and waits until it has stopped; sets paused to its process id.
start_paused() {  # message apply-args...
  local message=$1
  shift
  PELVANE_UPDATE_PAUSE_BEFORE=$message "$program" "$@" > "$tmp/first.out" 2> "$tmp/first.err" &
  paused=$!
  local state
  for _ in $(seq 1 1200); do
    state=$(sed 's/.*) //' "/proc/$paused/stat" 2> /dev/null | cut -d' ' -f1)
    [[ $state == T ]] && return 0
    [[ -z $state || $state == Z ]] && fail "run ended before '$message': $(cat "$tmp/first.err")"
    sleep 0.1
  done
  fail "run never stopped before '$message'"
}
finish_paused() {  # sets paused_status
  kill -CONT "$paused"
  paused_status=0
  wait "$paused" || paused_status=$?
}

section_two_runs() {
  # A second run with another work folder is refused without touching anything while the first
  # holds the bundle: once it has checked its tree and is about to swap, and after the swap until
  # its last log line. The first installs the whole tree.
  local pause
  for pause in "swapping bundles" "done"; do
    fresh
    stage 42
    # shellcheck disable=SC2046
    start_paused "$pause" $(apply_args 42 false)
    # shellcheck disable=SC2046
    run $(apply_args 42 false "$tmp/work-second")
    expect_eq "$status:$out:$err" "1::update.busy" "second run before '$pause'"
    expect_eq "$(messages "$tmp/work-second")" "$(printf '%s\n' 'start build=42 relaunch=false' 'failed: update.busy')" \
      "second run's log before '$pause'"
    finish_paused
    expect_eq "$paused_status:$(cat "$tmp/first.out")" "0:installed build 42" "first run paused before '$pause'"
    expect_eq "$(messages)" "$(printf '%s\n' 'start build=42 relaunch=false' extracting 'verifying signature' \
      'swapping bundles' done)" "first run's log, paused before '$pause'"
    expect_clean_install 42 "two runs, paused before '$pause'"
  done
}

section_recheck() {
  # The staged tree is checked again right before the swap: a file changed after the first
  # check is never installed.
  fresh
  stage 42
  local before
  before=$(fingerprint)
  # shellcheck disable=SC2046
  start_paused "swapping bundles" $(apply_args 42 false)
  echo changed >> "$tmp/opt/.pelvane-update-42/Pelvane/lib/libpelvane_ffi.so"
  finish_paused
  expect_eq "$paused_status:$(cat "$tmp/first.err")" "1:update.platform_signature" "changed tree"
  expect_eq "$(messages | tail -n 2)" "$(printf '%s\n' 'swapping bundles' 'failed: update.platform_signature')" \
    "changed tree: log"
  expect_eq "$(fingerprint)" "$before" "changed tree: installed bundle"
}

section_health_kill() {
  # Killed while the new build starts: the next run of the same package puts the old bundle
  # back, with its own log line, then installs again.
  fresh
  stage 42 "$tmp/release.key" "echo \$\$ > \"\$PELVANE_SUPPORT_DIR/new.pid\"
[ -e \"\$PELVANE_SUPPORT_DIR/hang\" ] && exec sleep 600
printf 42 > \"\$PELVANE_SUPPORT_DIR/updates/health\""
  touch "$support/hang"
  # shellcheck disable=SC2046
  "$program" $(apply_args 42 true) > /dev/null 2>&1 &
  local installer=$!
  wait_for_message "$work" relaunching
  wait_for_line "$support/new.pid" '[0-9][0-9]*'
  kill -9 "$installer"
  { wait "$installer" || true; } 2> /dev/null
  kill -9 "$(cat "$support/new.pid")"
  grep -qx version=42 "$app/bundle-info" || fail "health kill: new build not in place"
  [[ -d $tmp/opt/.pelvane-backup ]] || fail "health kill: no backup"
  rm "$support/hang" "$support/new.pid"
  local lines
  lines=$(messages | wc -l)
  # shellcheck disable=SC2046
  run $(apply_args 42 true)
  expect_eq "$status:$out:$err" "0:installed build 42:" "run after the kill"
  expect_eq "$(messages | tail -n +$((lines + 1)))" "$(printf '%s\n' 'start build=42 relaunch=true' \
    'new build of an earlier run never confirmed its health; rolling back' extracting 'verifying signature' \
    'swapping bundles' relaunching 'done')" "run after the kill: log"
  expect_clean_install 42 "run after the kill"
}

section_leftovers() {
  # Before the version check: staging folders of any build, a failed bundle and a backup whose
  # new build confirmed its health (its removal cut short) go, and nothing is rolled back.
  fresh
  stage 42
  # shellcheck disable=SC2046
  run $(apply_args 42 false)
  expect_eq "$status" 0 "install 42"
  make_bundle "$tmp/old" 41
  cp -a "$tmp/old" "$tmp/opt/.pelvane-backup"
  rm -r "$tmp/opt/.pelvane-backup/lib"
  : > "$tmp/opt/.pelvane-backup/.pelvane-confirmed"
  mkdir -p "$tmp/opt/.pelvane-update-42/Pelvane/bin" "$tmp/opt/.pelvane-update-7" "$tmp/opt/.pelvane-failed/lib"
  touch "$tmp/opt/.pelvane-update-42/Pelvane/bin/pelvane" "$tmp/opt/.pelvane-failed/lib/x"
  local installed
  installed=$(tree_of "$app")
  # shellcheck disable=SC2046
  run $(apply_args 42 false)
  expect_eq "$status:$err" "1:update.version" "same build again"
  expect_eq "$(beside_app)" "pelvane " "leftovers removed"
  expect_eq "$(tree_of "$app")" "$installed" "confirmed build kept"
  if messages | grep -q "rolling back"; then fail "a confirmed build was rolled back"; fi

  # A backup newer than the installed bundle never got in: it goes, and the update installs.
  fresh
  make_bundle "$tmp/opt/.pelvane-backup" 42
  stage 42
  # shellcheck disable=SC2046
  run $(apply_args 42 false)
  expect_eq "$status:$out" "0:installed build 42" "after a backup that never got in"
  if messages | grep -q "rolling back"; then fail "a new build that never got in was put back"; fi
  expect_clean_install 42 "after a backup that never got in"
}

section_sync() {
  # Everything extracted is on disk before the swap, and the swap before the backup goes.
  need_strace
  fresh
  stage 42
  status=0
  # shellcheck disable=SC2046
  traced -qq -y -o "$tmp/trace" -e trace=syncfs,sync,fsync,fdatasync,renameat2,rename,unlinkat,unlink,rmdir \
    "$program" $(apply_args 42 false) > "$tmp/out" 2> "$tmp/err" || status=$?
  expect_eq "$status:$(cat "$tmp/out")" "0:installed build 42" "traced install"
  local swap synced files
  swap=$(grep -n RENAME_EXCHANGE "$tmp/trace" | head -n 1 | cut -d: -f1)
  [[ -n $swap ]] || fail "no swap in the trace"
  synced=$(head -n "$swap" "$tmp/trace" | grep -cE '^(syncfs|sync)\(.*= 0$' || true)
  if ((synced == 0)); then
    # Or one fsync for every extracted file and folder.
    files=$(find "$tmp/source-42/Pelvane" | wc -l)
    synced=$(head -n "$swap" "$tmp/trace" | grep -E '^f(data)?sync\(' | grep -cF '/.pelvane-update-42/' || true)
    ((synced >= files)) || fail "the new bundle was not forced to disk before the swap"
  fi
  local after_swap first_removal parent_synced
  after_swap=$(tail -n +"$((swap + 1))" "$tmp/trace")
  first_removal=$(grep -nE '^(unlinkat|unlink|rmdir)\(.*\.pelvane-backup' <<< "$after_swap" | head -n 1 | cut -d: -f1)
  [[ -n $first_removal ]] || fail "the backup was not removed"
  parent_synced=$(head -n "$first_removal" <<< "$after_swap" | grep -E '^f(data)?sync\(' | grep -cF "<$tmp/opt>)" || true)
  ((parent_synced > 0)) || fail "the swap was not forced to disk before the backup was removed"
}

section_deep() {
  # A 1,100-level chain in a package is refused while extracting and leaves nothing behind; a
  # staging folder holding such a chain is removed under a limit of 1,024 descriptors.
  local chain
  chain=$(printf 'd/%.0s' $(seq 1 1100))
  fresh
  rm -rf "$tmp/source-42"
  make_bundle "$tmp/source-42/Pelvane" 42
  mkdir -p "$tmp/source-42/Pelvane/share/$chain"
  touch "$tmp/source-42/Pelvane/share/${chain}end"
  zip_source 42
  local before
  before=$(fingerprint)
  # shellcheck disable=SC2046
  run_limited $(apply_args 42 false)
  expect_eq "$status:$out:$err" "1::update.digest" "deep package"
  expect_eq "$(fingerprint)" "$before" "deep package: nothing left"

  mkdir -p "$tmp/opt/.pelvane-update-42/Pelvane/$chain"
  touch "$tmp/opt/.pelvane-update-42/Pelvane/${chain}end"
  stage 42
  # shellcheck disable=SC2046
  run_limited $(apply_args 42 false)
  expect_eq "$status:$out:$err" "0:installed build 42:" "after a deep staging folder"
  expect_clean_install 42 "after a deep staging folder"
}
run_limited() {  # run, with at most 1,024 open descriptors
  status=0
  (ulimit -n 1024 && exec "$program" "$@") > "$tmp/out" 2> "$tmp/err" || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# Marks every name of a ZIP as UTF-8 (general-purpose bit 11), as most zip tools write them.
set_utf8_flag() {  # zip
  perl -e '
    open(my $f, "+<:raw", $ARGV[0]) or die; local $/; my $z = <$f>;
    my $end = rindex($z, "PK\x05\x06"); die "no end record" if $end < 0;
    my ($count, $size, $offset) = unpack("x10 v V V", substr($z, $end, 22));
    for (1 .. $count) {
      die "no central header" unless substr($z, $offset, 4) eq "PK\x01\x02";
      my ($name, $extra, $comment) = unpack("v v v", substr($z, $offset + 28, 6));
      my $local = unpack("V", substr($z, $offset + 42, 4));
      substr($z, $offset + 8, 2) = pack("v", unpack("v", substr($z, $offset + 8, 2)) | 0x800);
      substr($z, $local + 6, 2) = pack("v", unpack("v", substr($z, $local + 6, 2)) | 0x800);
      $offset += 46 + $name + $extra + $comment;
    }
    seek($f, 0, 0); print $f $z; close($f) or die;' "$1"
}

section_utf8() {
  # A non-ASCII name installs from a ZIP that flags its names as UTF-8, in the C locale as in
  # a UTF-8 one.
  local name=$'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt' build locale
  fresh
  for build in 42 43; do
    locale=C
    [[ $build == 43 ]] && locale=C.UTF-8
    rm -rf "$tmp/source-$build"
    make_bundle "$tmp/source-$build/Pelvane" "$build"
    printf 'named' > "$tmp/source-$build/Pelvane/share/$name"
    "$program" sign-bundle --key "$tmp/release.key" --bundle "$tmp/source-$build/Pelvane" > /dev/null
    zip_source "$build"
    set_utf8_flag "$work/update.zip"
    status=0
    # shellcheck disable=SC2046
    LC_ALL=$locale "$program" $(apply_args "$build" false) > "$tmp/out" 2> "$tmp/err" || status=$?
    expect_eq "$status:$(cat "$tmp/out"):$(cat "$tmp/err")" "0:installed build $build:" "UTF-8 names, $locale locale"
    expect_clean_install "$build" "UTF-8 names, $locale locale"
    expect_eq "$(cat "$app/share/$name")" named "UTF-8 name, $locale locale"
  done

  # A name that is not UTF-8 is refused when sealing, and when extracting.
  local raw=$'x\xff.txt'
  rm -rf "$tmp/source-44"
  make_bundle "$tmp/source-44/Pelvane" 44
  touch "$tmp/source-44/Pelvane/share/$raw"
  expect_failure update.platform_signature "sealing a name that is not UTF-8" \
    sign-bundle --key "$tmp/release.key" --bundle "$tmp/source-44/Pelvane"
  zip_source 44
  local before
  before=$(fingerprint)
  # shellcheck disable=SC2046
  run $(apply_args 44 false)
  expect_eq "$status:$err" "1:update.digest" "extracting a name that is not UTF-8"
  expect_eq "$(fingerprint)" "$before" "extracting a name that is not UTF-8: nothing left"
}

section_log_link() {
  # apply.log is never written through a link.
  fresh
  stage 42
  printf 'keep\n' > "$tmp/elsewhere"
  ln -s "$tmp/elsewhere" "$work/apply.log"
  # shellcheck disable=SC2046
  run $(apply_args 42 false)
  expect_eq "$status:$out" "0:installed build 42" "log is a link"
  expect_eq "$(cat "$tmp/elsewhere")" keep "file behind the log link"
  [[ -L $work/apply.log ]] || fail "log link replaced"
}

sections=("$@")
((${#sections[@]})) || sections=(two_runs recheck health_kill leftovers sync deep utf8 log_link)
for section in "${sections[@]}"; do
  "section_$section"
  echo "ok $section"
done
