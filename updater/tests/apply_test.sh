#!/usr/bin/env bash
# pelvane-update apply end to end: sealed bundles whose program is a shell script, packages
# made with zip, a real relaunch with its health file, a rollback when the new build exits,
# the hand-off, and refusals that leave the installed bundle as it was.
set -euo pipefail
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-update-apply-$$-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
# shellcheck source=apply_common.sh
source "$(dirname "$0")/apply_common.sh"

make_bundle "$app" 41
printf 41 > "$health"

# Install with relaunch: the new build starts, reports health, and the backup goes.
stage 42
# shellcheck disable=SC2046
run $(apply_args 42 true)
expect_eq "$status:$out:$err" "0:installed build 42:" "install"
grep -qx version=42 "$app/bundle-info" || fail "build 42 not installed"
expect_eq "$(ls -A "$tmp/opt")" pelvane "beside the bundle after install"
wait_for_line "$support/started" 42
expect_eq "$(messages)" "$(printf '%s\n' 'start build=42 relaunch=true' extracting 'verifying signature' \
  'swapping bundles' relaunching done)" "install log"

# A new build that exits without reporting health is rolled back at once, and the old build runs again.
stage 43 "$tmp/release.key" "exit 1"
before=$(fingerprint)
# shellcheck disable=SC2046
run $(apply_args 43 true)
expect_eq "$status:$out:$err" "1::update.version" "rollback"
expect_eq "$(fingerprint)" "$before" "bundle after rollback"
expect_eq "$(sed -n '7,$p' "$work/apply.log" | sed 's/^[0-9]* //')" "$(printf '%s\n' 'start build=43 relaunch=true' \
  extracting 'verifying signature' 'swapping bundles' relaunching 'new build did not start; rolling back' \
  'failed: update.version')" "rollback log"
for _ in $(seq 1 300); do
  [[ $(grep -c 42 "$support/started") -ge 2 ]] && break
  sleep 0.1
done
expect_eq "$(grep -c 42 "$support/started")" 2 "old build started again"

# Refusals: the installed bundle stays byte for byte.
refuse() {  # code name build
  before=$(fingerprint)
  # shellcheck disable=SC2046
  run $(apply_args "$3" false)
  expect_eq "$status:$out:$err" "1::$1" "$2"
  expect_eq "$(fingerprint)" "$before" "$2: bundle unchanged"
  expect_eq "$(tail -n 1 "$work/apply.log" | sed 's/^[0-9]* //')" "failed: $1" "$2: log"
}
stage 44 "$tmp/other.key"
refuse update.platform_signature "another signer" 44
stage 42
refuse update.version "the installed build again" 42
stage 41
refuse update.version "an older build" 41
stage 45
refuse update.version "a package of another build" 46
echo "not a zip" > "$work/update.zip"
refuse update.digest "not a ZIP" 44
stage 44
(cd "$tmp/source-44" && cp -a Pelvane Second && rm "$work/update.zip" && zip -qry "$work/update.zip" Pelvane Second)
refuse update.invalid_manifest "two bundles" 44

# The hand-off: the application's 17 lines, taken and deleted by an installer started without arguments.
stage 44
printf '%s\n' apply --platform linux --package "$work/update.zip" --app "$app" --wait-pid "$(dead_pid)" \
  --build 44 --health "$health" --work "$work" --relaunch false > "$work/handoff"
run
expect_eq "$status:$out:$err" "0:installed build 44:" "hand-off install"
[[ ! -e "$work/handoff" ]] || fail "hand-off left behind"
grep -qx version=44 "$app/bundle-info" || fail "build 44 not installed"
run
expect_eq "$status:$out:$err" "1::update.io" "second start without a hand-off"
echo ok
