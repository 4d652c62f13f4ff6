#pragma once
// A file's whole-file digest from its 4 MiB pieces, hashed on helper threads while the caller
// reads on (or hashes the same bytes its own way).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pelvane/base/blake3_pieces.hpp"

namespace pelvane::core::detail {

class PieceHashing {
 public:
  explicit PieceHashing(unsigned helpers);
  PieceHashing(const PieceHashing&) = delete;
  PieceHashing& operator=(const PieceHashing&) = delete;
  ~PieceHashing();

  // The next full piece of the file (kBlake3PieceBytes bytes, not the last piece). Its bytes
  // must stay as they are until wait(index) returns for it.
  void add(ByteView piece);
  std::uint64_t added() const { return m_added; }
  // Until piece `index` is hashed.
  void wait(std::uint64_t index);
  // Forgets the piece added last, once it is hashed (its chunk was refused or not written).
  void drop_last();
  // The digest of the pieces added and then `last` (the rest of the file, 1 to 4 MiB bytes).
  Digest finish(ByteView last);

 private:
  struct Job {
    ByteView piece;
    std::uint64_t index;
  };
  void run();
  void hash_here();

  unsigned m_helpers;
  std::vector<std::thread> m_threads;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Job> m_jobs;
  std::vector<Blake3PieceValue> m_values;
  std::vector<bool> m_done;
  std::uint64_t m_added = 0;
  bool m_closing = false;
};

}  // namespace pelvane::core::detail
