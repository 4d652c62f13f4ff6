#pragma once
// The signed release record: its text rules, validation and signing, and the "sign" command
// that builds one from flags and writes it.

#include <string_view>

#include "lib/flags.hpp"
#include "lib/signing.hpp"
#include "lib/wire.hpp"

namespace pelvane::updater {

// What is signed: this prefix (25 ASCII bytes and one zero byte), then the encoded Release.
inline constexpr std::string_view kReleaseSigningPrefix{"pelvane-release-record-v1\0", 26};
inline constexpr std::size_t kMaxReleaseBytes = 262016;

// 1 to 64 bytes of ASCII letters, digits, "+", "-", "." and "_".
bool identifier(std::string_view text);

// An "https://" address of at most 2,048 bytes with a DNS host name (no port, no user part, not
// all digits and dots) and a non-empty path of plain segments (no query, no escapes, no "." or "..").
bool package_url(std::string_view text);

// Validates the record (Incompatible, InvalidManifest, Limit), signs the prefix and its encoding,
// and returns the encoded SignedRelease.
UpdateResult<Bytes> sign(const wire::Release& release, const SigningKey& key);

// "sign": reads its flags in order, builds and signs the record and writes it to --output
// without replacing an existing file.
UpdateResult<void> sign_command(FlagMap& flags);

}  // namespace pelvane::updater
