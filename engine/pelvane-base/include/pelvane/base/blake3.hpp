#pragma once
// BLAKE3 (unkeyed, 32-byte output) over the official C implementation.

#include <memory>

#include "pelvane/base/bytes.hpp"

namespace pelvane {

Digest blake3(ByteView data);

// Incremental hashing; copyable so a running state can be forked.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher& other);
  Blake3Hasher& operator=(const Blake3Hasher& other);

  void update(ByteView data);
  Digest finalize() const;
  void reset();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace pelvane
