/*
 * Turns text into an encrypted, authenticated message and draws random ids. encrypt_json_payload
 * serialises the object, seal draws the vector, seal_with_iv builds the whole message in one
 * buffer, and base64 makes it printable. An empty result is the failure signal, handed up from
 * layer to layer.
 */
#include "pelvane/ui/crypto/service_cipher.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#ifndef PELVANE_SERVICE_KEY_LABEL
#error "PELVANE_SERVICE_KEY_LABEL comes from the build settings"
#endif

namespace pelvane::ui::crypto {

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Hashes prefix and label as one run of bytes with no separator, so only the prefix makes the two
// keys differ. The SHA-256 digest fills the 32-byte Key exactly.
Key derive(std::string_view prefix) {
  const std::string material = std::string(prefix) + PELVANE_SERVICE_KEY_LABEL;
  Key key{};
  unsigned int length = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &length, EVP_sha256(), nullptr);
  return key;
}

}  // namespace

Key encryption_key() { return derive(PELVANE_SERVICE_ENC_PREFIX); }
Key authentication_key() { return derive(PELVANE_SERVICE_MAC_PREFIX); }

Bytes seal_with_iv(std::string_view plaintext, const Iv& iv) {
  const Key enc = encryption_key();
  const Key mac = authentication_key();
  // PKCS#7 adds 1 to 16 bytes, so a full last block gains another: 15 bytes become 16, 16 become
  // 32, and empty text becomes 16.
  const std::size_t padded = 16 * (plaintext.size() / 16 + 1);
  Bytes out(kIvBytes + padded + kTagBytes);
  std::copy(iv.begin(), iv.end(), out.begin());

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // PKCS#7 padding is EVP's default for CBC.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, enc.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kIvBytes, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvBytes + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != padded) {
    return {};
  }
  // Must follow encryption: it reads the finished vector and ciphertext from `out` and writes the
  // tag right behind them.
  unsigned int tag_length = 0;
  if (!HMAC(EVP_sha256(), mac.data(), static_cast<int>(mac.size()), out.data(), kIvBytes + padded,
            out.data() + kIvBytes + padded, &tag_length) ||
      tag_length != kTagBytes) {
    return {};
  }
  return out;
}

Bytes seal(std::string_view plaintext) {
  Iv iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return {};
  return seal_with_iv(plaintext, iv);
}

std::string base64(const Bytes& bytes) {
  // Three bytes become four characters, rounded up: 16 bytes give 4 * 6 = 24. The NUL that
  // EVP_EncodeBlock appends falls on the string's own terminator and is not counted in `length`.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  out.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::string encrypt_json_payload(const nlohmann::ordered_json& object) {
  // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw instead.
  const Bytes sealed = seal(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (sealed.empty()) return {};
  return base64(sealed);
}

std::string generate_short_id() {
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id;
  // One draw of 16 usually suffices, but rejected bytes can leave the id short, so it draws again.
  while (id.size() < 12) {
    unsigned char draw[16];
    if (RAND_bytes(draw, sizeof draw) != 1) return {};
    for (unsigned char byte : draw) {
      // 248 = 4 × 62: bytes at or above it would favour the first characters.
      if (byte >= 248 || id.size() == 12) continue;
      id.push_back(alphabet[byte % 62]);
    }
  }
  return id;
}

}  // namespace pelvane::ui::crypto
