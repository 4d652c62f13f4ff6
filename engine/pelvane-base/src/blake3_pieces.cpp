#include "pelvane/base/blake3_pieces.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include <immintrin.h>

extern "C" {
#include <blake3_impl.h>
}

#include "pelvane/base/blake3.hpp"

namespace pelvane {
namespace {

constexpr std::size_t kChunkBytes = BLAKE3_CHUNK_LEN;
constexpr std::size_t kBlockBytes = BLAKE3_BLOCK_LEN;
constexpr std::uint64_t kPieceChunks = kBlake3PieceBytes / kChunkBytes;

Blake3PieceValue value_of(const std::uint32_t words[8]) {
  Blake3PieceValue out{};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(i * 4 + b)] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

Blake3PieceValue parent(const Blake3PieceValue& left, const Blake3PieceValue& right, bool root) {
  std::uint8_t block[kBlockBytes];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, kBlockBytes, 0, static_cast<std::uint8_t>(PARENT | (root ? ROOT : 0)));
  return value_of(cv);
}

// One chunk (1 to 1024 bytes) that is not the root.
Blake3PieceValue chunk_value(const std::uint8_t* data, std::size_t length, std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  const std::size_t blocks = (length + kBlockBytes - 1) / kBlockBytes;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint8_t block[kBlockBytes] = {};
    const std::size_t used = std::min(kBlockBytes, length - i * kBlockBytes);
    std::memcpy(block, data + i * kBlockBytes, used);
    const auto flags = static_cast<std::uint8_t>((i == 0 ? CHUNK_START : 0) | (i + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(used), counter, flags);
  }
  return value_of(cv);
}

// A perfect subtree: `chunks` (a power of two, at least 2) full chunks from chunk `counter` on.
Blake3PieceValue perfect_value(const std::uint8_t* data, std::uint64_t chunks, std::uint64_t counter) {
  // Kept per thread: freeing them after every piece made the allocator hand the pages back and
  // flush every processor's address cache.
  thread_local std::vector<std::uint8_t> values;
  thread_local std::vector<const std::uint8_t*> inputs;
  values.resize(chunks * BLAKE3_OUT_LEN);
  inputs.resize(chunks);
  for (std::uint64_t i = 0; i < chunks; ++i) inputs[i] = data + i * kChunkBytes;
  blake3_hash_many(inputs.data(), chunks, kChunkBytes / kBlockBytes, IV, counter, true, 0, CHUNK_START, CHUNK_END,
                   values.data());
  // Each level pairs neighbours into parents, in place, until one value is left.
  for (std::uint64_t count = chunks; count > 1; count /= 2) {
    for (std::uint64_t i = 0; i < count / 2; ++i) inputs[i] = values.data() + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs.data(), count / 2, 1, IV, 0, false, PARENT, 0, 0, values.data());
  }
  Blake3PieceValue out{};
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Any non-empty range that is not the root, split the way BLAKE3 splits it: the left side
// takes the largest power of two of chunks that leaves at least one byte to the right.
Blake3PieceValue range_value(const std::uint8_t* data, std::size_t length, std::uint64_t counter) {
  if (length <= kChunkBytes) return chunk_value(data, length, counter);
  const std::uint64_t left_chunks = std::bit_floor((length - 1) / kChunkBytes);
  const std::size_t left_length = left_chunks * kChunkBytes;
  const auto left = left_chunks == 1 ? chunk_value(data, kChunkBytes, counter) : perfect_value(data, left_chunks, counter);
  const auto right = range_value(data + left_length, length - left_length, counter + left_chunks);
  return parent(left, right, false);
}

// The same split over whole pieces: the left side is a perfect tree of pieces.
Blake3PieceValue merge(std::span<const Blake3PieceValue> nodes, bool root) {
  if (nodes.size() == 1) return nodes[0];
  const std::size_t left = std::bit_floor(nodes.size() - 1);
  return parent(merge(nodes.first(left), false), merge(nodes.subspan(left), false), root);
}

}  // namespace

Blake3PieceValue blake3_piece_value(ByteView piece, std::uint64_t index) {
  return perfect_value(piece.data(), kPieceChunks, index * kPieceChunks);
}

Digest blake3_from_pieces(std::span<const Blake3PieceValue> values, ByteView last) {
  if (values.empty()) return blake3(last);
  std::vector<Blake3PieceValue> nodes(values.begin(), values.end());
  nodes.push_back(range_value(last.data(), last.size(), values.size() * kPieceChunks));
  const auto root = merge(nodes, true);
  Digest out{};
  std::memcpy(out.data(), root.data(), out.size());
  return out;
}

}  // namespace pelvane
