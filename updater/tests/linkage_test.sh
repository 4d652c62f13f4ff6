#!/usr/bin/env bash
# pelvane-update needs only libcrypto, libarchive and the C/C++ runtime (plus the sanitizer
# runtimes in a sanitizer build), and carries no engine component.
set -euo pipefail
program=$1

fail() { echo "FAIL: $*" >&2; exit 1; }

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ -n "$needed" ]] || fail "no needed libraries listed"
while read -r library; do
  case "$library" in
    libcrypto.so.* | libarchive.so.* | libstdc++.so.* | libgcc_s.so.* | libc.so.* | libm.so.*) ;;
    ld-linux-*.so.* | libasan.so.* | libubsan.so.*) ;;
    *) fail "links $library" ;;
  esac
done <<< "$needed"
grep -q '^libcrypto\.so' <<< "$needed" || fail "libcrypto missing"
grep -q '^libarchive\.so' <<< "$needed" || fail "libarchive missing"

symbols=$(nm -C "$program")
for component in identity protocol storage core transport ffi; do
  if grep -q "pelvane::$component::" <<< "$symbols"; then fail "carries pelvane::$component"; fi
done
for compiled in 'pelvane::blake3(' 'pelvane::Blake3Hasher' 'pelvane::to_hex' 'pelvane::set_thread_name'; do
  if grep -qF "$compiled" <<< "$symbols"; then fail "carries $compiled of pelvane-base"; fi
done
grep -q 'pelvane::pkcs8::parse_ed25519' <<< "$symbols" || fail "PKCS#8 reader missing"
grep -q 'blake3_hasher_update' <<< "$symbols" || fail "BLAKE3 missing"
echo ok
