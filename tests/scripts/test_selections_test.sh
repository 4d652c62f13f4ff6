#!/usr/bin/env bash
# Every ctest call of scripts/test, run against a build tree that has no tests, must fail: a
# label or name that no longer selects anything would otherwise turn its phase into a no-op.
#   test_selections_test.sh SOURCE_DIR
set -euo pipefail
root=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# An empty but valid ctest tree, standing for both build trees.
mkdir -p "$work/tree/build"
: >"$work/tree/build/CTestTestfile.cmake"

# The phase lines that run ctest, continuation lines joined.
sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$root/scripts/test" | grep -E '^phase [a-z-]+ ctest ' >"$work/calls" ||
  fail "scripts/test has no ctest phase"

count=0
while IFS= read -r line; do
  count=$((count + 1))
  # The phase runs its command against the empty tree.
  status=0
  (
    phase() { shift; "$@" >"$work/out" 2>&1; }
    root=$work/tree san=$work/tree/build jobs=1 san_jobs=1
    eval "$line"
  ) || status=$?
  ((status != 0)) || fail "this call passes while it selects no test: $line"
done <"$work/calls"
echo "every one of $count ctest calls fails when it selects nothing"
