/*
 * Measures and hashes a package in one pass, and converts 32-byte digests to and from hexadecimal
 * text. digest_hex reads either letter case while lower_hex writes lower case only, so a caller
 * can insist on one spelling by converting back and comparing.
 */
#include "lib/package_digest.hpp"

#include <blake3.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelvane::updater {

// Reading starts at the descriptor's current position, so the caller passes a freshly opened file.
UpdateResult<PackageDigest> package_digest(int fd) {
  std::vector<std::uint8_t> buffer(kDigestChunkBytes);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  PackageDigest out;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure();
    }
    if (got == 0) break;
    out.size += static_cast<std::uint64_t>(got);
    // Exactly 1 GiB still passes; one byte more ends the loop before that chunk is hashed.
    if (out.size > kMaxPackageBytes) return failure(UpdateCode::Limit);
    blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(got));
  }
  blake3_hasher_finalize(&hasher, out.blake3.data(), out.blake3.size());
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UpdateResult<Digest> digest_hex(std::string_view text) {
  Digest out{};
  // Settling the length first keeps both indexes of each pair below in range.
  if (text.size() != 2 * out.size()) return failure(UpdateCode::InvalidManifest);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return failure(UpdateCode::InvalidManifest);
    // For the pair "a7" this is 10 << 4 | 7, or 167.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string lower_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace pelvane::updater
