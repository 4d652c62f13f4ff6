#pragma once
// Distinct 16-byte ids that all share one value of the standard library's unkeyed byte hash
// (libstdc++'s std::hash<std::string_view>, a 64-bit Murmur variant with a fixed seed). An
// unordered set of them degrades to one bucket; a keyed hash must spread them.

#include <cstdint>
#include <cstring>
#include <vector>

#include "pelvane/base/bytes.hpp"

namespace pelvane::protocol::test {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
inline constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's iteration for the inverse of an odd number modulo 2^64
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
// One 8-byte round of the hash and its inverse.
constexpr std::uint64_t mix(std::uint64_t w) { return shift_mix(w * kMul) * kMul; }
constexpr std::uint64_t unmix(std::uint64_t m) { return shift_mix(m * inverse(kMul)) * inverse(kMul); }

}  // namespace colliding_detail

// `count` distinct ids: the first word counts up, the second cancels it out of the state.
inline std::vector<Bytes> colliding_ids(std::size_t count) {
  using namespace colliding_detail;
  const std::uint64_t start = kSeed ^ (16 * kMul);
  const std::uint64_t target = 0x5eed5eed5eed5eed;
  std::vector<Bytes> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t first = 0x1000 + i;
    std::uint64_t state = (start ^ mix(first)) * kMul;
    std::uint64_t second = unmix(state ^ target);
    Bytes id(16);
    std::memcpy(id.data(), &first, 8);
    std::memcpy(id.data() + 8, &second, 8);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace pelvane::protocol::test
