#!/usr/bin/env bash
# Every subcommand answers --help with its usage and creates nothing; a folder argument that
# begins with "-" is refused with the usage (exit 2) before anything is created.
set -euo pipefail
DEVTOOL="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$WORK"

mapfile -t NAMES < <("$DEVTOOL" --help | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u)
(( ${#NAMES[@]} > 10 )) || fail "the command list is short: ${NAMES[*]}"
for name in "${NAMES[@]}"; do
  for help in --help -h; do
    status=0
    out="$("$DEVTOOL" "$name" $help 2>&1 < /dev/null)" || status=$?
    [[ $status -eq 0 ]] || fail "$name $help ended with $status: $out"
    grep -q "^usage: pelvane-devtool $name" <<<"$out" || fail "$name $help printed: $out"
  done
done

# A folder named like an option, in each place a folder is given.
cases=(
  "serve -x"
  "serve --port"
  "identity -v"
  "run -d --recv r"
  "run d --recv -r"
  "relay-node d --recv --verbose"
  "peer-block d -o"
  "mdns run -d --port 1 --name n"
  "link build -d --addresses 192.0.2.1:1"
  "manifest --data -d x"
  "recover -r"
)
for row in "${cases[@]}"; do
  status=0
  # shellcheck disable=SC2086
  out="$("$DEVTOOL" $row 2>&1 < /dev/null)" || status=$?
  [[ $status -eq 2 ]] || fail "'$row' ended with $status: $out"
  grep -q "^usage: pelvane-devtool " <<<"$out" || fail "'$row' printed no usage: $out"
done
leftovers="$(ls -A)"
[[ -z "$leftovers" ]] || fail "files were created: $leftovers"
echo "devtool usage: ok"
