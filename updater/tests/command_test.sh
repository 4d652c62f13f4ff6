#!/usr/bin/env bash
# pelvane-update's command lines as a shell sees them: exit status, the one output line, and
# the files digest, sign, sign-bundle and verify-bundle read and write.
set -euo pipefail
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelvane-update-command-$$-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export PELVANE_SUPPORT_DIR=$tmp/support

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

new_key "$tmp/release.key"
new_key "$tmp/other.key"

expect_failure update.io "no arguments, no hand-off"
expect_failure update.invalid_manifest "unknown subcommand" install
expect_failure update.invalid_manifest "flag without value" digest --package
expect_failure update.io "missing package" digest --package "$tmp/none"

# digest: size and BLAKE3, as b3sum computes it.
head -c 3000000 /dev/urandom > "$tmp/package.zip"
run digest --package "$tmp/package.zip"
expect_eq "$status" 0 "digest status"
expect_eq "$out" "3000000 $(b3sum --no-names "$tmp/package.zip")" "digest line"
expect_eq "$err" "" "digest stderr"
: > "$tmp/empty"
run digest --package "$tmp/empty"
expect_eq "$out" "0 af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262" "digest of nothing"

# sign: the record is signed over the prefix and its encoding; OpenSSL checks the signature.
sign_args=(--key "$tmp/release.key" --package "$tmp/package.zip" --output "$tmp/release.signed"
  --environment production --key-id release-1 --target linux-x64 --channel stable --sequence 1
  --build 42 --version 1.4.2 --minimum-build 40 --published-at 1767225600 --expires-at 0
  --url https://downloads.example.com/pelvane/Pelvane-42.zip --rollout 10000 --withdrawn false)
run sign "${sign_args[@]}"
expect_eq "$status:$out:$err" "0:signed:" "sign"
expect_eq "$(stat -c %a "$tmp/release.signed")" 600 "record mode"
# SignedRelease = 0a <length> <release> 12 40 <signature>; the release is longer than 127 bytes.
size=$(stat -c %s "$tmp/release.signed")
length=$((size - 1 - 2 - 2 - 64))
expect_eq "$(head -c 1 "$tmp/release.signed" | xxd -p)" 0a "release field"
tail -c +4 "$tmp/release.signed" | head -c "$length" > "$tmp/release"
tail -c 64 "$tmp/release.signed" > "$tmp/signature"
{ printf 'pelvane-release-record-v1\0'; cat "$tmp/release"; } > "$tmp/signed-message"
openssl pkeyutl -verify -pubin -inkey "$tmp/release.key.pub.pem" -rawin -in "$tmp/signed-message" \
  -sigfile "$tmp/signature" > /dev/null || fail "OpenSSL refuses the record's signature"
grep -q "Pelvane-42.zip" "$tmp/release" || fail "record without its address"

before=$(sha256sum < "$tmp/release.signed")
expect_failure update.io "existing output" sign "${sign_args[@]}"
expect_eq "$(sha256sum < "$tmp/release.signed")" "$before" "existing output unchanged"
expect_eq "$(find "$tmp" -maxdepth 1 -name '.tmp*' | wc -l)" 0 "temporary files left"
expect_failure update.invalid_manifest "package and size" sign "${sign_args[@]}" --package-size 1

# sign-bundle and verify-bundle.
bundle=$tmp/Pelvane
mkdir -p "$bundle/bin" "$bundle/lib"
printf 'identifier=com.example.pelvane\nversion=42\nshort_version=1.4.2\nexecutable=pelvane\n' > "$bundle/bundle-info"
printf '#!/bin/sh\nexit 0\n' > "$bundle/bin/pelvane"
chmod 755 "$bundle/bin/pelvane"
ln -s ../bin/pelvane "$bundle/lib/entry"
run sign-bundle --key "$tmp/release.key" --bundle "$bundle"
expect_eq "$status:$out:$err" "0:signed:" "sign-bundle"
expect_eq "$(head -n 3 "$bundle/seal/manifest")" \
  "$(printf 'pelvane-bundle-seal\t1\nidentifier\tcom.example.pelvane\nkey\t%s' "$(cat "$tmp/release.key.pub.hex")")" \
  "manifest header"
run verify-bundle --bundle "$bundle"
expect_eq "$status:$out" "0:verified identifier=com.example.pelvane key=$(cat "$tmp/release.key.pub.hex")" "verify-bundle"

cp -a "$bundle" "$tmp/Other"
run sign-bundle --key "$tmp/other.key" --bundle "$tmp/Other"
expect_eq "$status" 0 "sign-bundle with the other key"
expect_failure update.platform_signature "another signer" verify-bundle --bundle "$tmp/Other" --installed "$bundle"
run verify-bundle --bundle "$tmp/Other" --installed "$tmp/Other"
expect_eq "$status" 0 "against itself"
echo tampered >> "$bundle/bin/pelvane"
expect_failure update.platform_signature "tampered bundle" verify-bundle --bundle "$bundle"
cd "$tmp"
expect_failure update.platform_signature "relative bundle" verify-bundle --bundle Pelvane
printf 'identifier=com.example.pelvane\nversion=1\nexecutable=missing\n' > "$tmp/Other/bundle-info"
expect_failure update.platform_signature "no sealed executable" sign-bundle --key "$tmp/release.key" --bundle "$tmp/Other"
expect_failure update.io "missing bundle" sign-bundle --key "$tmp/release.key" --bundle "$tmp/none"
echo ok
