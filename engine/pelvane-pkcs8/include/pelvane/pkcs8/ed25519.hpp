#pragma once
// PKCS#8 for Ed25519 in its two fixed layouts: version 1 (private key only) and version 2
// (private key and public key). OpenSSL 3.0 cannot read the second, so both are parsed here;
// the key operations stay OpenSSL's. No dependencies, so the installer links it too.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelvane::pkcs8 {

struct Ed25519Document {
  std::array<std::uint8_t, 32> seed{};                       // the private key (secret)
  std::optional<std::array<std::uint8_t, 32>> public_key;    // present in version 2
};

// Parses one whole DER document; nullopt for anything but the two layouts. Version 2 takes
// the public key as [1] { BIT STRING } (a1) or as [1] IMPLICIT BIT STRING (81, RFC 5958).
std::optional<Ed25519Document> parse_ed25519(std::span<const std::uint8_t> der);

// The 85-byte version 2 document:
//   SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
//              [1] { BIT STRING public_key } }
std::vector<std::uint8_t> encode_ed25519_v2(const std::array<std::uint8_t, 32>& seed,
                                            const std::array<std::uint8_t, 32>& public_key);

}  // namespace pelvane::pkcs8
