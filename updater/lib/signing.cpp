/*
 * Loads an Ed25519 signing key, and makes and checks signatures through OpenSSL. read_signing_key
 * passes the file's bytes to from_pkcs8, which keeps the private key in an OpenSSL object beside
 * its public key. sign works with that object, while verify_ed25519 needs only raw bytes.
 */
#include "lib/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "lib/files.hpp"
#include "pelvane/pkcs8/ed25519.hpp"

namespace pelvane::updater {

namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// Wipes a secret when it goes out of scope.
template <class Container>
struct Wiped {
  Container& secret;
  ~Wiped() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

}  // namespace

UpdateResult<SigningKey> SigningKey::from_pkcs8(ByteView document) {
  auto parsed = pkcs8::parse_ed25519(document);
  if (!parsed) return failure(UpdateCode::Signature);
  // Declared after parsed, so it runs before parsed is destroyed, and placed above the checks so
  // that their early returns wipe the seed too.
  Wiped<std::array<std::uint8_t, 32>> wipe{parsed->seed};
  if (!parsed->public_key) return failure(UpdateCode::Signature);

  SigningKey out;
  out.m_key.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, parsed->seed.data(), parsed->seed.size()),
      EVP_PKEY_free);
  std::size_t length = out.m_public_key.size();
  // The public key is derived from the seed and must equal the one in the document, so a file
  // whose halves do not match is refused on loading.
  if (!out.m_key || EVP_PKEY_get_raw_public_key(out.m_key.get(), out.m_public_key.data(), &length) != 1 ||
      length != out.m_public_key.size() || out.m_public_key != *parsed->public_key) {
    return failure(UpdateCode::Signature);
  }
  return out;
}

// Ed25519 takes the whole message in one call and no separate digest, hence the null digest
// argument. The return type has no room for an error, so a failure ends the process.
Signature SigningKey::sign(ByteView message) const {
  Signature out{};
  std::size_t length = out.size();
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 signing with a valid key fails only when memory runs out.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    std::abort();
  }
  return out;
}

UpdateResult<SigningKey> read_signing_key(const std::filesystem::path& path) {
  // The extra byte tells a file of exactly 16,384 bytes from a longer one.
  auto content = read_file_up_to(path, kMaxKeyFileBytes + 1);
  if (!content) return fail(content.error());
  Wiped<std::string> wipe{*content};
  if (content->size() > kMaxKeyFileBytes) return failure(UpdateCode::Limit);
  return SigningKey::from_pkcs8(as_bytes(*content));
}

bool verify_ed25519(const PublicKey& key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace pelvane::updater
