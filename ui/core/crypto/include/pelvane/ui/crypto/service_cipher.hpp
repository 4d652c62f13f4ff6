#pragma once
// The sealed form the vendor's update service accepts for request bodies, and the short random
// ids the UI uses towards that service.
//
// A sealed message is IV (16 random bytes) ‖ AES-256-CBC with PKCS#7 padding ‖ HMAC-SHA-256 over
// IV and ciphertext. Both keys are SHA-256 digests of a four-character prefix followed by the
// key label; the label and the two prefixes are build settings (PELVANE_SERVICE_KEY_LABEL,
// PELVANE_SERVICE_ENC_PREFIX, PELVANE_SERVICE_MAC_PREFIX) shared with the service. Keys are
// derived anew on every call and never kept.
//
// Every function here is thread-safe and allocates fresh buffers per call.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::ui::crypto {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using Iv = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kIvBytes = 16;
inline constexpr std::size_t kTagBytes = 32;

// SHA-256 of the build's encryption (or authentication) prefix followed by the key label.
Key encryption_key();
Key authentication_key();

// IV ‖ ciphertext ‖ tag of `plaintext` under the given vector (tests pin it; callers use
// seal()). Empty only when OpenSSL fails, which it does not for these inputs.
Bytes seal_with_iv(std::string_view plaintext, const Iv& iv);
// The same with a fresh vector from RAND_bytes; empty when the random source fails.
Bytes seal(std::string_view plaintext);

// encryptJsonPayload: standard base64 (with padding, no line breaks) of the seal of the
// object's compact JSON text, keys in insertion order. Empty when sealing failed.
std::string encrypt_json_payload(const nlohmann::ordered_json& object);

// generateShortId: 12 characters of [0-9A-Za-z], each drawn uniformly from RAND_bytes by
// rejection sampling. Empty when the random source fails.
std::string generate_short_id();

std::string base64(const Bytes& bytes);

}  // namespace pelvane::ui::crypto
