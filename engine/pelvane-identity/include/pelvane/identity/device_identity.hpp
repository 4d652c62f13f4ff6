#pragma once
// The device's permanent Ed25519 identity, stored in "device.identity".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pelvane/base/bytes.hpp"
#include "pelvane/identity/errors.hpp"

namespace pelvane::identity {

using DeviceId = std::array<std::uint8_t, 32>;   // BLAKE3-256 of the public key
using PublicKey = std::array<std::uint8_t, 32>;  // Ed25519 public key
using Signature = std::array<std::uint8_t, 64>;  // Ed25519 signature

inline constexpr std::string_view kIdentityFileName = "device.identity";
inline constexpr std::string_view kIdentityHeader = "TRANSFER-IDENTITY-V1\n";
inline constexpr std::size_t kIdentityFileMaxBytes = 512;

// Immutable once built; copies share one key. Safe to use from any thread.
class DeviceIdentity {
 public:
  const PublicKey& public_key() const;
  const DeviceId& device_id() const;
  // The PKCS#8 document exactly as stored after the header line (secret).
  ByteView pkcs8_document() const;

  struct Impl;
  explicit DeviceIdentity(std::shared_ptr<const Impl> impl);
  const Impl& impl() const { return *m_impl; }

 private:
  std::shared_ptr<const Impl> m_impl;
};

// Reads the identity file, creating a new identity when (and only when) the file does not
// exist. An existing file is never overwritten: any other failure is returned unchanged.
IdentityResult<DeviceIdentity> load_or_create_identity(const std::filesystem::path& path);

// Reads and checks an identity file: open, permissions (no bit of 0o077), size (at most
// 512 bytes), header, PKCS#8 v1 or v2 Ed25519 document.
IdentityResult<DeviceIdentity> read_identity_file(const std::filesystem::path& path);

// A new identity, not stored; its document is PKCS#8 version 2. Fails with crypto
// "generate_ed25519".
IdentityResult<DeviceIdentity> generate_identity_key();

// Parses a PKCS#8 v1 or v2 Ed25519 document (a v2 public key must match the private key).
// Fails with invalid_file "private key is not valid Ed25519 PKCS#8".
IdentityResult<DeviceIdentity> identity_from_pkcs8(ByteView document);

// Deterministic Ed25519 signature of message with the device key.
Signature sign_with_identity(const DeviceIdentity& identity, ByteView message);

// True when signature is a valid Ed25519 signature of message by public_key (false for
// wrong lengths or a key that is not a valid point).
bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature);

DeviceId device_id_from_public_key(const PublicKey& public_key);

// Lower-case hex, two digits per byte.
std::string hex_encode(ByteView bytes);

// Exactly 64 lower-case hex digits to 32 bytes. Fails with invalid_trust_store
// "hex field length is invalid" or "hex field contains an invalid character".
IdentityResult<std::array<std::uint8_t, 32>> hex_decode(std::string_view text);

}  // namespace pelvane::identity
