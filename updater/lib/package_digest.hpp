#pragma once
// Size and BLAKE3 digest of a package, and the hexadecimal form of digests.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/update_error.hpp"
#include "pelvane/base/bytes.hpp"

namespace pelvane::updater {

inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
inline constexpr std::size_t kDigestChunkBytes = 1u << 20;

struct PackageDigest {
  std::uint64_t size = 0;
  Digest blake3{};
};

// Reads the open file to its end through one 1 MiB buffer. Limit as soon as it passes
// 1 GiB, Io on a read error.
UpdateResult<PackageDigest> package_digest(int fd);

// 32 bytes from exactly 64 hexadecimal characters (either case); else InvalidManifest.
UpdateResult<Digest> digest_hex(std::string_view text);

// Two lower-case hexadecimal digits per byte, first byte first.
std::string lower_hex(ByteView bytes);

}  // namespace pelvane::updater
