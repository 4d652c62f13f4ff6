#pragma once
// Hashing for sets and maps keyed by bytes that a peer chooses. The hash is BLAKE3 keyed with
// a secret drawn once per process from the system's random source, cut to 64 bits: a peer
// cannot compute keys that share a bucket, so such a table stays linear in its size however
// the keys were picked. Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelvane/base/bytes.hpp"

namespace pelvane::protocol {

// The first 64 bits of keyed BLAKE3 of `bytes` under the process's secret.
std::uint64_t keyed_hash(ByteView bytes) noexcept;

// Hash functor for unordered containers; transparent over byte views and text views.
struct PeerBytesHash {
  using is_transparent = void;
  std::size_t operator()(ByteView bytes) const noexcept { return keyed_hash(bytes); }
  std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(as_bytes(text)); }
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
    return keyed_hash(ByteView(bytes));
  }
};

}  // namespace pelvane::protocol
