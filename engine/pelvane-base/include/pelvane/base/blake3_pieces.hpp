#pragma once
// A long input's BLAKE3 digest from the chaining values of its 4 MiB pieces. Each full piece is
// a whole subtree of the BLAKE3 tree, so pieces can be hashed on several threads and in any
// order, and the digest is the one blake3() gives for the whole input.

#include <array>
#include <cstdint>
#include <span>

#include "pelvane/base/bytes.hpp"

namespace pelvane {

inline constexpr std::size_t kBlake3PieceBytes = 4 * 1024 * 1024;

using Blake3PieceValue = std::array<std::uint8_t, 32>;

// The chaining value of full piece number `index` (exactly kBlake3PieceBytes bytes) of an input
// that goes on after it.
Blake3PieceValue blake3_piece_value(ByteView piece, std::uint64_t index);

// The digest of the input made of the full pieces whose values are given, in order, followed by
// `last`: 1 to kBlake3PieceBytes bytes, or the whole input (any length) when there are none.
Digest blake3_from_pieces(std::span<const Blake3PieceValue> values, ByteView last);

}  // namespace pelvane
