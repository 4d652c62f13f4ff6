#!/usr/bin/env bash
# pelvane-devtool identity and trust subcommands, bad input included.
set -euo pipefail
devtool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected '$2', got '$1'"; }

# identity DIR creates the identity once and prints the same id afterwards.
id1=$("$devtool" identity "$tmp/data")
[[ "$id1" =~ ^[0-9a-f]{64}$ ]] || fail "identity printed '$id1'"
expect_eq "$(stat -c %a "$tmp/data")" 700 "directory mode"
expect_eq "$(stat -c %a "$tmp/data/device.identity")" 600 "file mode"
expect_eq "$(head -c 21 "$tmp/data/device.identity")" "TRANSFER-IDENTITY-V1" "header"
id2=$("$devtool" identity "$tmp/data")
expect_eq "$id2" "$id1" "second load"
# The device id is BLAKE3 of the public key, the last 32 bytes of the stored document.
expect_eq "$(tail -c 32 "$tmp/data/device.identity" | b3sum --no-names)" "$id1" "device id"

# A refused file prints code and detail, exits 1 and is left as it was.
check_refused() {  # name content-file mode expected-output
  local dir="$tmp/case-$1"
  mkdir -p "$dir"
  cp "$2" "$dir/device.identity"
  chmod "$3" "$dir/device.identity"
  local before after out status=0
  before=$(sha256sum < "$dir/device.identity")
  out=$("$devtool" identity "$dir") || status=$?
  expect_eq "$status" 1 "$1 status"
  expect_eq "$out" "${4//@DIR@/$dir}" "$1 output"
  after=$(sha256sum < "$dir/device.identity")
  expect_eq "$after" "$before" "$1 file unchanged"
  expect_eq "$(stat -c %a "$dir/device.identity")" "$3" "$1 mode unchanged"
}
: > "$tmp/empty"
printf 'TRANSFER-IDENTITY-V1\n' > "$tmp/header-only"
{ cat "$tmp/data/device.identity"; head -c 407 /dev/zero; } > "$tmp/oversized"
check_refused empty "$tmp/empty" 600 "identity.invalid_file file header is unknown"
check_refused header-only "$tmp/header-only" 600 "identity.invalid_file private key is missing"
check_refused oversized "$tmp/oversized" 600 "identity.invalid_file file exceeds the identity size limit"
check_refused insecure "$tmp/data/device.identity" 640 "identity.insecure_permissions @DIR@/device.identity"

# Usage errors exit 2.
status=0; "$devtool" identity 2>/dev/null || status=$?
expect_eq "$status" 2 "identity usage"
status=0; "$devtool" trust "$tmp" 2>/dev/null || status=$?
expect_eq "$status" 2 "trust usage"

# trust DIR list: a missing file is an empty store.
expect_eq "$("$devtool" trust "$tmp/data" list)" "" "empty trust list"
pk=$(tail -c 32 "$tmp/data/device.identity" | xxd -p -c 64)
printf 'TRANSFER-TRUST-V1\r\n\r\nblocked %s %s\r\n' "$id1" "$pk" > "$tmp/data/peer.trust"
expect_eq "$("$devtool" trust "$tmp/data" list)" "blocked $id1 $pk" "trust list"

# A damaged trust file prints code and detail and exits 1.
printf 'TRANSFER-TRUST-V1\nBlocked %s %s\n' "$id1" "$pk" > "$tmp/data/peer.trust"
status=0; out=$("$devtool" trust "$tmp/data" list) || status=$?
expect_eq "$status" 1 "damaged trust status"
expect_eq "$out" "identity.invalid_trust_store record state is invalid" "damaged trust output"
upper=$(tr a-f A-F <<< "$id1")
printf 'TRANSFER-TRUST-V1\nverified %s %s\n' "$upper" "$pk" > "$tmp/data/peer.trust"
status=0; out=$("$devtool" trust "$tmp/data" list) || status=$?
expect_eq "$status" 1 "upper-case status"
expect_eq "$out" "identity.invalid_trust_store hex field contains an invalid character" "upper-case output"

echo ok
