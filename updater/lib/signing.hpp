#pragma once
// Ed25519 keys of the installer: the signing key read from a PKCS#8 version 2 document, and
// signature checks. The key operations are OpenSSL's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "lib/update_error.hpp"
#include "pelvane/base/bytes.hpp"

using EVP_PKEY = struct evp_pkey_st;

namespace pelvane::updater {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kMaxKeyFileBytes = 16384;

class SigningKey {
 public:
  // A DER PKCS#8 version 2 document whose public key ([1] or [1] IMPLICIT form) belongs to
  // its private key; anything else is Signature.
  static UpdateResult<SigningKey> from_pkcs8(ByteView document);

  const PublicKey& public_key() const { return m_public_key; }
  Signature sign(ByteView message) const;

 private:
  std::shared_ptr<EVP_PKEY> m_key;
  PublicKey m_public_key{};
};

// Reads the key file: Io when it cannot be opened or read, Limit at 16,385 bytes or more,
// Signature when the document is refused.
UpdateResult<SigningKey> read_signing_key(const std::filesystem::path& path);

bool verify_ed25519(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace pelvane::updater
