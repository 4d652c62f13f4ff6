#pragma once
// PKCS#8 for Ed25519 in its two fixed layouts: version 1 (private key only) and version 2
// (private key and public key). OpenSSL 3.0 cannot read the second, so both are parsed here;
// the key operations stay OpenSSL's.

#include <array>
#include <cstdint>
#include <optional>

#include "pelvane/base/bytes.hpp"

namespace pelvane::identity::detail {

struct Ed25519Pkcs8 {
  std::array<std::uint8_t, 32> seed{};                       // the private key (secret)
  std::optional<std::array<std::uint8_t, 32>> public_key;    // present in version 2
};

// Parses one whole DER document; nullopt for anything but the two layouts.
std::optional<Ed25519Pkcs8> parse_ed25519_pkcs8(ByteView der);

// The 85-byte version 2 document:
//   SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
//              [1] { BIT STRING public_key } }
Bytes encode_ed25519_pkcs8_v2(const std::array<std::uint8_t, 32>& seed,
                              const std::array<std::uint8_t, 32>& public_key);

}  // namespace pelvane::identity::detail
