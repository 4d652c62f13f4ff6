/*
 * Computes a 64-bit BLAKE3 hash keyed with a random secret that is drawn on first use and kept for
 * the life of the process. Equal bytes therefore hash alike within one process but not across
 * runs, so the values must not be stored or sent.
 */
#include "pelvane/protocol/keyed_hash.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <sys/random.h>

#include <blake3.h>

namespace pelvane::protocol {

namespace {

using Secret = std::array<std::uint8_t, BLAKE3_KEY_LEN>;

Secret draw_secret() {
  Secret secret{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; both cases
  // continue from the bytes already filled.
  while (filled < secret.size()) {
    ssize_t n = ::getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < secret.size()) {
    // No getrandom: the C++ library's source (the system's random device on Linux).
    std::random_device device;
    for (auto& byte : secret) byte = static_cast<std::uint8_t>(device());
  }
  return secret;
}

const Secret& process_secret() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one secret.
  static const Secret secret = draw_secret();
  return secret;
}

}  // namespace

std::uint64_t keyed_hash(ByteView bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, process_secret().data());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t out[8];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  std::uint64_t value = 0;
  std::memcpy(&value, out, sizeof value);
  return value;
}

}  // namespace pelvane::protocol
