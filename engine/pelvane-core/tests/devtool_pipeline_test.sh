#!/usr/bin/env bash
# Drives pelvane-devtool's manifest, pipeline-copy and recover subcommands end to end.
set -euo pipefail
DEVTOOL="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_status() {  # expect_status STATUS command...
  local want="$1"; shift
  set +e; OUT="$("$@" 2>"$WORK/stderr")"; local got=$?; set -e
  [[ "$got" == "$want" ]] || { echo "$OUT"; cat "$WORK/stderr"; fail "status $got, wanted $want: $*"; }
}
expect_line() { grep -qxF -- "$1" <<<"$OUT" || { echo "$OUT"; fail "missing line: $1"; }; }

# --- manifest: a fixed tree gives fixed ids, sizes, hashes and digest ---
mkdir -p tree/Docs/a tree/Docs/empty-folder
printf 'bee' > tree/Docs/b.txt
printf 'A' > tree/Docs/A.txt
: > tree/Docs/a/x.txt
expect_status 0 "$DEVTOOL" manifest tree/Docs
mapfile -t lines <<<"$OUT"
[[ ${#lines[@]} == 7 ]] || fail "wanted 6 entries and a digest"
cut -d' ' -f1,2,4,5 <<<"$OUT" | head -6 > got.txt
cat > want.txt <<'TXT'
00000000000000000000000000000001 0 - Docs
00000000000000000000000000000002 1 32684bfa28c0c84d6f210511aace0efc5171c7889148ba89208d5aa29705fa98 Docs/A.txt
00000000000000000000000000000003 0 - Docs/a
00000000000000000000000000000004 0 af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262 Docs/a/x.txt
00000000000000000000000000000005 3 DIGEST_B Docs/b.txt
00000000000000000000000000000006 0 - Docs/empty-folder
TXT
b_hash="$(sed -n 5p got.txt | cut -d' ' -f3)"
sed -i "s/DIGEST_B/$b_hash/" want.txt
diff -u want.txt got.txt || fail "manifest entries differ"
digest_line="${lines[6]}"
[[ "$digest_line" =~ ^digest\ [0-9a-f]{64}$ ]] || fail "bad digest line: $digest_line"
# The digest ignores modification times.
touch -d '2001-01-01' tree/Docs/b.txt
expect_status 0 "$DEVTOOL" manifest tree/Docs
expect_line "$digest_line"

# --- link policies on a package folder ---
mkdir -p pkg/sel/Tool.app/bin
printf 'tool' > pkg/sel/Tool.app/bin/tool
ln -s bin/tool pkg/sel/Tool.app/current
printf 'r' > pkg/sel/readme.txt
expect_status 1 "$DEVTOOL" manifest pkg/sel
expect_line "manifest.symlink_source"
expect_line "package sel/Tool.app"
expect_line "omitted 0"
expect_status 0 "$DEVTOOL" manifest --link-policy skip pkg/sel
grep -q "Tool.app" <<<"$OUT" && fail "skip policy kept the package"
expect_status 0 "$DEVTOOL" manifest --link-policy package --data data-pkg pkg/sel
grep -qE " sel/Tool.app.tar.gz$" <<<"$OUT" || fail "package policy did not archive"
[[ "$(stat -c %a data-pkg/outgoing-packages)" == 700 ]] || fail "staging root is not private"

# --- refused trees ---
mkdir -p unsafe && : > 'unsafe/a:b'
expect_status 1 "$DEVTOOL" manifest unsafe
expect_line "file.unsafe_path"
mkdir -p special && mkfifo special/pipe
expect_status 1 "$DEVTOOL" manifest special
expect_line "manifest.special_source"
mkdir -p wide && (cd wide && seq 0 10000 | xargs touch)
expect_status 1 "$DEVTOOL" manifest wide
expect_line "manifest.directory_too_wide"
mkdir -p "deep/$(printf 'd/%.0s' $(seq 1 65))"
expect_status 1 "$DEVTOOL" manifest deep
expect_line "manifest.too_deep"
expect_status 2 "$DEVTOOL" manifest --link-policy sometimes tree

# --- interrupted copy, resumed: identical result, only the missing bytes written ---
mkdir -p src/Set
head -c 10485760 /dev/urandom > src/Set/big.bin
printf 'small' > src/Set/small.txt
: > src/Set/empty
expect_status 0 "$DEVTOOL" pipeline-copy --stop-after-chunks 2 --data data src/Set out
expect_line "stopped chunks=2"
expect_line "bytes_written 8388608"
[[ -f out/Set/.big.bin.part ]] || fail "no part file after the interruption"
[[ ! -e out/Set/big.bin ]] || fail "an interrupted file lies under its final name"
expect_status 0 "$DEVTOOL" recover data
grep -qE '^RECOVERY task=recovered-[0-9a-f]{32} disposition=WaitingForPeer code=none$' <<<"$OUT" || fail "recover: $OUT"
expect_status 0 "$DEVTOOL" pipeline-copy --data data src/Set out
expect_line "committed Set/big.bin -> $WORK/out/Set/big.bin"
expect_line "bytes_written 2097157"   # the last 2 MiB of big.bin and the 5 bytes of small.txt
diff -r src/Set out/Set || fail "copy differs"
cmp src/Set/big.bin out/Set/big.bin
[[ ! -e out/Set/.big.bin.part ]] || fail "part file left after the commit"
# Copying again skips the identical files; with rename into a taken name it picks a free one.
expect_status 0 "$DEVTOOL" pipeline-copy --data data src/Set out
expect_line "skipped Set/big.bin"
expect_line "bytes_written 0"

# --- files that only look like part files are never removed, cut or taken over ---
mkdir -p look/Set out5/Set out6/Set
printf 'x bytes' > look/Set/x
printf 'dot x bytes' > look/Set/.x.part             # a received name and its usual part name
cp src/Set/big.bin look/Set/report.pdf
printf 'mine' > out5/Set/report.pdf.part            # the user's own files beside it
printf 'mine too' > out5/Set/.report.pdf.part
expect_status 0 "$DEVTOOL" pipeline-copy --data data5 look/Set out5
cmp look/Set/x out5/Set/x && cmp look/Set/.x.part out5/Set/.x.part && cmp look/Set/report.pdf out5/Set/report.pdf \
  || fail "look-alike names: copy differs"
[[ "$(cat out5/Set/report.pdf.part)" == mine && "$(cat out5/Set/.report.pdf.part)" == "mine too" ]] \
  || fail "the user's part-named files changed"
# Interrupted and resumed beside them: only its own, recorded part file is reopened.
printf 'mine' > out6/Set/big.bin.part
printf 'mine too' > out6/Set/.big.bin.part
expect_status 0 "$DEVTOOL" pipeline-copy --stop-after-chunks 1 --data data6 src/Set out6
[[ -f out6/Set/.big.bin~1.part ]] || fail "the part file did not move to a free name"
expect_status 0 "$DEVTOOL" recover data6
expect_status 0 "$DEVTOOL" pipeline-copy --data data6 src/Set out6
cmp src/Set/big.bin out6/Set/big.bin
[[ "$(cat out6/Set/big.bin.part)" == mine && "$(cat out6/Set/.big.bin.part)" == "mine too" ]] \
  || fail "resume touched the user's part-named files"
[[ ! -e out6/Set/.big.bin~1.part ]] || fail "part file left after the commit"

# --- rename into a taken name passes over the copy's own names ---
mkdir -p named out7/named
printf 'one' > named/a.txt
printf 'two' > 'named/a (1).txt'
printf 'old' > out7/named/a.txt
expect_status 0 "$DEVTOOL" pipeline-copy --policy rename --data data7 named out7
expect_line "committed named/a.txt -> $WORK/out7/named/a (2).txt"
expect_line "committed named/a (1).txt -> $WORK/out7/named/a (1).txt"
[[ "$(cat out7/named/a.txt)" == old ]] || fail "rename replaced the existing file"

# --- a source touched between scan and send ---
expect_status 0 "$DEVTOOL" pipeline-copy --stop-after-chunks 1 --data data2 src/Set/big.bin out2
touch src/Set/big.bin
expect_status 1 "$DEVTOOL" pipeline-copy --data data2 src/Set/big.bin out2
expect_line "file.source_changed"
[[ ! -e out2/big.bin ]] || fail "a changed source was committed"

# --- a link inside the receive root pointing outside ---
mkdir -p outside linkroot
ln -s "$WORK/outside" linkroot/Set
expect_status 1 "$DEVTOOL" pipeline-copy --data data3 src/Set linkroot
expect_line "file.destination_conflict"
[[ -z "$(ls -A outside)" ]] || fail "something was written outside the root"

# --- a full disk (a small tmpfs in a private mount namespace, when the sandbox allows it) ---
# Root needs no user namespace for it, and some containers and chroots refuse those.
private_mounts=(unshare -m)
[[ $(id -u) == 0 ]] || private_mounts=(unshare -rm)
if "${private_mounts[@]}" true 2>/dev/null; then
  mkdir -p small
  head -c 3145728 /dev/urandom > src/three.bin
  set +e
  OUT="$("${private_mounts[@]}" bash -c "mount -t tmpfs -o size=1m tmpfs '$WORK/small' && '$DEVTOOL' pipeline-copy --data '$WORK/data4' '$WORK/src/three.bin' '$WORK/small/root'" 2>/dev/null)"
  status=$?
  set -e
  [[ $status == 1 ]] || { echo "$OUT"; fail "full disk: status $status"; }
  expect_line "file.disk_full"
else
  [[ "${CI:-}" == "true" ]] && fail "no mount namespace for the full-disk case"
  FULL_DISK_SKIPPED=1
fi

expect_status 2 "$DEVTOOL" pipeline-copy src out
expect_status 2 "$DEVTOOL" recover
if [[ -n "${FULL_DISK_SKIPPED:-}" ]]; then
  echo "SKIP: no mount namespace here; every case but the full disk passed"
  exit 77
fi
echo "pipeline devtool tests passed"
