#!/usr/bin/env bash
# scripts/install into a temporary home: the copy, its seal, the desktop entry; the installed
# pelvane starts, a second launch hands over and exits, SIGTERM ends it; then the probe hands a
# staged update to the installed, sealed bundle's own installer, which installs it.
#   install_test.sh BUILD_DIR PROBE
set -euo pipefail
umask 022
build=$1
probe=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-host-install-$$-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2> /dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"; }
wait_for() {  # seconds command...: polls until the command succeeds
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

export HOME=$tmp/home PELVANE_BUILD_DIR=$build
unset XDG_DATA_HOME
mkdir -p "$HOME"
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export PELVANE_SUPPORT_DIR=$tmp/support QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY
# No session or system bus: nothing here talks to the desktop.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus

# An Ed25519 signing key as PKCS#8 version 2 (OpenSSL writes version 1; the public key is added).
key=$tmp/release.key
openssl genpkey -algorithm ed25519 -outform DER -out "$key.v1" 2> /dev/null
seed=$(tail -c 32 "$key.v1" | xxd -p -c 64)
pub=$(openssl pkey -inform DER -in "$key.v1" -pubout -outform DER | tail -c 32 | xxd -p -c 64)
printf '3053020101300506032b657004220420%sa123032100%s' "$seed" "$pub" | xxd -r -p > "$key"

app="$tmp/opt/Pel vane"
"$root/scripts/install" "$app" --seal-key "$key" > "$tmp/install.out"
expect_eq "$(cat "$tmp/install.out")" "installed $app" "install output"
for file in bundle-info bin/pelvane libexec/pelvane-update lib/libpelvane_ffi.so seal/manifest seal/signature \
  share/pelvane/pelvane.desktop.in share/icons/hicolor/scalable/apps/pelvane.svg; do
  [[ -e "$app/$file" ]] || fail "installed bundle lacks $file"
done
[[ -x "$app/bin/pelvane" ]] || fail "bin/pelvane not executable"
grep -qx executable=pelvane "$app/bundle-info" || fail "bundle-info executable"
[[ ! -e "$build/bundle-info" ]] || fail "the build tree's top holds a bundle-info"
verified=$("$app/libexec/pelvane-update" verify-bundle --bundle "$app")
[[ $verified == "verified identifier="*" key=$pub" ]] || fail "seal: $verified"
entry=$HOME/.local/share/applications/pelvane.desktop
expect_eq "$(grep '^Exec=' "$entry")" "Exec=\"$app/bin/pelvane\"" "desktop entry Exec"
[[ -f $HOME/.local/share/icons/hicolor/scalable/apps/pelvane.svg ]] || fail "icon not installed"
rpath=$(readelf -d "$app/bin/pelvane" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
expect_eq "$rpath" '$ORIGIN/../lib' "run path"

# Installing again replaces the install; a folder of something else is refused.
"$root/scripts/install" "$app" > /dev/null
[[ ! -e "$app/seal" ]] || fail "an unsealed reinstall kept the old seal"
mkdir -p "$tmp/other" && echo precious > "$tmp/other/file"
if "$root/scripts/install" "$tmp/other" 2> "$tmp/err"; then fail "installed over another folder"; fi
expect_eq "$(cat "$tmp/other/file")" precious "other folder untouched"
[[ -z $(find "$tmp/opt" "$tmp" -maxdepth 1 -name '.pelvane-*') ]] || fail "staging folders left behind"
"$root/scripts/install" "$app" --seal-key "$key" > /dev/null

# The installed program: one instance per support folder; SIGTERM quits it cleanly.
"$app/bin/pelvane" > "$tmp/first.log" 2>&1 &
first=$!
pids+=("$first")
wait_for 60 bash -c "ls '$XDG_RUNTIME_DIR' | grep -qv lock" || fail "pelvane did not start: $(cat "$tmp/first.log")"
timeout 60 "$app/bin/pelvane" > "$tmp/second.log" 2>&1 || fail "second launch: $? $(cat "$tmp/second.log")"
kill -0 "$first" || fail "the first instance ended"
kill -TERM "$first"
status=0
wait "$first" || status=$?
expect_eq "$status" 0 "exit after SIGTERM"

# The hand-off to the installed bundle's own installer: a staged build 2, sealed by the same key.
work=$PELVANE_SUPPORT_DIR/updates/apply
mkdir -p "$work" "$tmp/source"
cp -R "$app" "$tmp/source/Pelvane"
rm -rf "$tmp/source/Pelvane/seal"
sed -i 's/^version=.*/version=2/' "$tmp/source/Pelvane/bundle-info"
"$app/libexec/pelvane-update" sign-bundle --key "$key" --bundle "$tmp/source/Pelvane" > /dev/null
(cd "$tmp/source" && zip -qry "$work/update.zip" Pelvane)

coproc PROBE { "$probe" --bundle "$app" 2> "$tmp/probe.err"; }
# Bash forgets the coprocess's variables once it ends.
probe_process=$PROBE_PID
probe_out=${PROBE[0]}
probe_in=${PROBE[1]}
pids+=("$probe_process")
read -r -t 60 -u "$probe_out" ready || fail "probe did not start: $(cat "$tmp/probe.err")"
probe_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<< "$ready")
[[ -n $probe_pid ]] || fail "ready line: $ready"
printf '%s\n' apply --platform linux --package "$work/update.zip" --app "$app" --wait-pid "$probe_pid" \
  --build 2 --health "$PELVANE_SUPPORT_DIR/updates/health" --work "$work" --relaunch false > "$work/handoff"
echo '{"id":1,"channel":"pelvane/desktop","method":"applyUpdate","args":null}' >&"$probe_in"
lines=
while read -r -t 60 -u "$probe_out" line; do
  lines+="$line"$'\n'
  [[ $line == '{"quit":'* ]] && break
done
grep -qx '{"id":1,"reply":null}' <<< "$lines" || fail "applyUpdate reply: $lines"
grep -qx '{"quit":{"handoff":null}}' <<< "$lines" || fail "quit line: $lines"
wait "$probe_process" || fail "probe exit $?"
wait_for 120 grep -qx version=2 "$app/bundle-info" || fail "build 2 not installed: $(cat "$work/apply.log" 2> /dev/null)"
wait_for 30 grep -q '^[0-9]* done$' "$work/apply.log" || fail "apply log: $(cat "$work/apply.log")"
expect_eq "$(stat -c %a "$work/apply.log")" 600 "the installer's log in the data folder"
[[ ! -e "$work/handoff" ]] || fail "hand-off left behind"
"$app/libexec/pelvane-update" verify-bundle --bundle "$app" > /dev/null || fail "installed update not sealed"
echo ok
