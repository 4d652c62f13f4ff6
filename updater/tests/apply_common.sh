# shellcheck shell=bash disable=SC2154
# The installation that the apply shell tests work on, and their helpers. The sourcing script
# sets program and tmp and sources common.sh first.

umask 022
export PELVANE_SUPPORT_DIR=$tmp/support
support=$PELVANE_SUPPORT_DIR
work=$support/updates/apply
health=$support/updates/health
app=$tmp/opt/pelvane
mkdir -p "$work" "$tmp/opt"

new_key "$tmp/release.key"
new_key "$tmp/other.key"

# A sealed bundle whose program reports its build as health and records that it started, or
# runs the given script instead.
make_bundle() {  # folder build [key] [script]
  local folder=$1 build=$2 key=${3:-$tmp/release.key}
  local script=${4:-"printf $build > \"\$PELVANE_SUPPORT_DIR/updates/health\"; echo $build >> \"\$PELVANE_SUPPORT_DIR/started\""}
  mkdir -p "$folder/bin" "$folder/lib" "$folder/share"
  printf 'identifier=com.example.pelvane\nversion=%s\nshort_version=1.%s\nexecutable=pelvane\n' "$build" "$build" \
    > "$folder/bundle-info"
  printf '#!/bin/sh\n%s\n' "$script" > "$folder/bin/pelvane"
  chmod 755 "$folder/bin/pelvane"
  printf 'library of build %s' "$build" > "$folder/lib/libpelvane_ffi.so"
  ln -s libpelvane_ffi.so "$folder/lib/libpelvane_ffi.so.1"
  "$program" sign-bundle --key "$key" --bundle "$folder" > /dev/null
}
# The package of a new build: a ZIP holding the bundle folder (links kept as links), made from
# $tmp/source-<build>/Pelvane.
zip_source() {  # build
  rm -f "$work/update.zip"
  (cd "$tmp/source-$1" && zip -qry "$work/update.zip" Pelvane)
}
stage() {  # build [key] [script]
  rm -rf "$tmp/source-$1"
  make_bundle "$tmp/source-$1/Pelvane" "$@"
  zip_source "$1"
}
tree_of() {  # folder: every entry's type, mode and target, and every file's digest
  (cd "$1" && find . -printf '%p %y %m %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}
fingerprint() { tree_of "$tmp/opt"; }  # everything beside and inside the installed bundle
dead_pid() {
  sleep 0 &
  local pid=$!
  wait "$pid"
  echo "$pid"
}
apply_args() {  # build relaunch [work]
  echo apply --package "$work/update.zip" --app "$app" --health "$health" --work "${3:-$work}" --platform linux \
    --wait-pid "$(dead_pid)" --build "$1" --relaunch "$2"
}
messages() { sed 's/^[0-9]* //' "${1:-$work}/apply.log"; }
wait_for_message() {  # work message
  for _ in $(seq 1 600); do
    messages "$1" 2> /dev/null | grep -qxF "$2" && return 0
    sleep 0.1
  done
  fail "$1/apply.log never got '$2'"
}
wait_for_line() {  # file line: the started program writes it shortly
  for _ in $(seq 1 600); do
    grep -qx "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  fail "$1 never got '$2'"
}
