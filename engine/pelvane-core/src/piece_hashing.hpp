#pragma once
// A file's whole-file digest from its 4 MiB pieces: each full piece is hashed on a helper thread
// while the caller hashes the same bytes its own way (the chunk's digest).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pelvane/base/blake3_pieces.hpp"

namespace pelvane::core::detail {

class PieceHashing {
 public:
  PieceHashing() = default;
  PieceHashing(const PieceHashing&) = delete;
  PieceHashing& operator=(const PieceHashing&) = delete;
  ~PieceHashing();

  // The value of the file's next full piece (kBlake3PieceBytes bytes, not the last piece),
  // hashed on the helper while `alongside` runs here. Nothing is kept yet.
  template <class Alongside>
  Blake3PieceValue hash_beside(ByteView piece, Alongside&& alongside) {
    start(piece);
    alongside();
    return take();
  }
  // Keeps the value of the next piece, once its bytes are part of the file.
  void keep(const Blake3PieceValue& value) { m_values.push_back(value); }
  // The digest of the pieces kept and then `last` (the rest of the file, 1 to 4 MiB bytes).
  Digest finish(ByteView last) const { return blake3_from_pieces(m_values, last); }

 private:
  void start(ByteView piece);
  Blake3PieceValue take();
  void run();

  std::vector<Blake3PieceValue> m_values;
  std::thread m_helper;
  std::mutex m_lock;
  std::condition_variable m_changed;
  struct Job {
    ByteView piece;
    std::uint64_t index;
  };
  std::optional<Job> m_job;
  std::optional<Blake3PieceValue> m_result;
  bool m_closing = false;
};

}  // namespace pelvane::core::detail
