#!/usr/bin/env bash
# pelvane-devtool db: creates and migrates a database; refused files keep their bytes.
set -euo pipefail
devtool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

db="$dir/pelvane.sqlite3"
out="$("$devtool" db "$db")" || fail "new database: exit $?"
[ "$out" = "ok user_version=12 journal_mode=wal" ] || fail "new database printed: $out"
mode="$(stat -c %a "$db")"
[ "$mode" = "600" ] || fail "database mode $mode"
out="$("$devtool" db "$db")" || fail "second open: exit $?"
[ "$out" = "ok user_version=12 journal_mode=wal" ] || fail "second open printed: $out"

: > "$dir/empty.sqlite3"
out="$("$devtool" db "$dir/empty.sqlite3")" || fail "empty file: exit $?"
[ "$out" = "ok user_version=12 journal_mode=wal" ] || fail "empty file printed: $out"

printf 'not a database\n' > "$dir/text.sqlite3"
cp "$dir/text.sqlite3" "$dir/text.orig"
set +e
out="$("$devtool" db "$dir/text.sqlite3")"
rc=$?
set -e
[ "$rc" = 1 ] || fail "text file: exit $rc"
[ "$out" = "storage.corrupt_database" ] || fail "text file printed: $out"
cmp -s "$dir/text.sqlite3" "$dir/text.orig" || fail "text file changed"
[ ! -e "$dir/text.sqlite3-wal" ] || fail "text file got a -wal"

# A newer schema, as a later build (also in WAL mode) would leave it.
cp "$db" "$dir/newer.sqlite3"
chmod 600 "$dir/newer.sqlite3"
# user_version is the big-endian word at offset 60 of the header.
printf '\x00\x00\x00\x0d' | dd of="$dir/newer.sqlite3" bs=1 seek=60 conv=notrunc status=none
cp "$dir/newer.sqlite3" "$dir/newer.orig"
set +e
out="$("$devtool" db "$dir/newer.sqlite3")"
rc=$?
set -e
[ "$rc" = 1 ] || fail "newer schema: exit $rc"
[ "$out" = "storage.unsupported_schema: found 13, supported 12" ] || fail "newer printed: $out"
cmp -s "$dir/newer.sqlite3" "$dir/newer.orig" || fail "newer schema file changed"

set +e
"$devtool" db >/dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || fail "usage: exit $rc"
echo "devtool db: ok"
