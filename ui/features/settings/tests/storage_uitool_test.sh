#!/usr/bin/env bash
# pelvane-uitool storage-scan and clear-cache over a real tree: the report's lines and total,
# a cleared cache that keeps its links, refused folders and usage errors.
set -uo pipefail
tool=$1
failures=0
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

support=$work/support cache=$work/cache receive=$work/support/Inbox
mkdir -p "$support/Library/Caches/x/y" "$receive" "$cache/thumbs" "$work/outside"
head -c 2097152 /dev/zero >"$support/Library/Caches/x/y/z.bin"
head -c 1048576 /dev/zero >"$receive/photo.jpg"
head -c 1000 /dev/zero >"$receive/photo.jpg.part"
head -c 1048576 /dev/zero >"$cache/thumbs/a.bin"
echo keep >"$work/outside/keep"
ln -s "$work/outside" "$cache/link"

out=$("$tool" storage-scan "$support" "$cache" "$receive"); rc=$?
[[ $rc -eq 0 ]] || fail "storage-scan rc=$rc"
want="storage_scan root=app total_mb=2.0
storage_dir app:Library mb=2.0
storage_dir app:Library:Caches mb=2.0
storage_dir app:Library:Caches:x mb=2.0
storage_scan root=cache total_mb=1.0
storage_dir cache:thumbs mb=1.0
total=$((2097152 + 1000 + 1048576))"
[[ "$out" == "$want" ]] || { fail "storage-scan report"; echo "  got:"; echo "$out"; }

out=$("$tool" clear-cache "$cache" "$support"); rc=$?
[[ $rc -eq 0 && "$out" == "freed=1048576" ]] || fail "clear-cache -> rc=$rc $out"
[[ -L "$cache/link" && -f "$work/outside/keep" && ! -e "$cache/thumbs" && -d "$cache" ]] || fail "clear-cache left the wrong things"

out=$("$tool" clear-cache "$support/Library" "$support"); rc=$?
[[ $rc -eq 1 && "$out" == $'freed=0\nrefused overlaps' ]] || fail "overlapping cache -> rc=$rc $out"
[[ -f "$support/Library/Caches/x/y/z.bin" ]] || fail "overlapping cache was touched"
out=$(HOME=$work "$tool" clear-cache "$work" "/nonexistent-pelvane-$$"); rc=$?
[[ $rc -eq 1 && "$out" == $'freed=0\nrefused system_folder' ]] || fail "home as cache -> rc=$rc $out"
out=$("$tool" clear-cache "$work/none" "$support"); rc=$?
[[ $rc -eq 0 && "$out" == "freed=0" ]] || fail "missing cache -> rc=$rc $out"

"$tool" storage-scan "$support" "$cache" >/dev/null 2>&1; [[ $? -eq 2 ]] || fail "storage-scan usage"
"$tool" clear-cache "$cache" >/dev/null 2>&1; [[ $? -eq 2 ]] || fail "clear-cache usage"

[[ $failures -eq 0 ]] && echo "storage uitool: all passed"
exit $((failures > 0))
