/*
 * Wraps the C hasher in a one-shot function and an incremental class that keeps its state behind a
 * pointer.
 */
#include "pelvane/base/blake3.hpp"

#include <blake3.h>

namespace pelvane {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Digest blake3(ByteView data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Blake3Hasher::Blake3Hasher() : m_state(std::make_unique<State>()) { blake3_hasher_init(&m_state->hasher); }
// Defaulted here because unique_ptr needs the complete State to delete it.
Blake3Hasher::~Blake3Hasher() = default;
// Copies the state itself, so both hashers continue independently.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) : m_state(std::make_unique<State>(*other.m_state)) {}
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  *m_state = *other.m_state;
  return *this;
}

void Blake3Hasher::update(ByteView data) { blake3_hasher_update(&m_state->hasher, data.data(), data.size()); }

// Leaves the state unchanged, so more updates may follow.
Digest Blake3Hasher::finalize() const {
  Digest out{};
  blake3_hasher_finalize(&m_state->hasher, out.data(), out.size());
  return out;
}

void Blake3Hasher::reset() { blake3_hasher_init(&m_state->hasher); }

}  // namespace pelvane
