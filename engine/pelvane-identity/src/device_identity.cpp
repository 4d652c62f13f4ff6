/*
 * Turns Ed25519 key material into DeviceIdentity objects, and signs and verifies messages through
 * OpenSSL. A parsed PKCS#8 document and a freshly generated key both end in make_identity, which
 * derives the device id and hands the result over behind a shared pointer to const. Copies of an
 * identity therefore share one Impl, whose document is wiped when the last copy goes. The hex
 * helpers at the end report malformed text as trust-store errors.
 */
#include "pelvane/identity/device_identity.hpp"

#include <cstdlib>
#include <optional>

#include <openssl/crypto.h>

#include "device_identity_impl.hpp"
#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/pkcs8/ed25519.hpp"

namespace pelvane::identity {

// The body runs before the members are destroyed, so the buffer still exists here. OPENSSL_cleanse
// is used because a compiler may drop a plain memset on memory about to be freed.
DeviceIdentity::Impl::~Impl() { OPENSSL_cleanse(document.data(), document.size()); }

DeviceIdentity::DeviceIdentity(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
const PublicKey& DeviceIdentity::public_key() const { return m_impl->public_key; }
const DeviceId& DeviceIdentity::device_id() const { return m_impl->device_id; }
// The view points into the shared Impl, so it is valid only while some copy of this identity
// lives.
ByteView DeviceIdentity::pkcs8_document() const { return m_impl->document; }

namespace {

// Wipes a secret array when it goes out of scope.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};
  ~SecretArray() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<PublicKey> raw_public_key(EVP_PKEY* key) {
  // OpenSSL takes length as the buffer's capacity and sets it to the bytes written; anything but
  // 32 counts as failure.
  PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
    return std::nullopt;
  }
  return out;
}

DeviceIdentity make_identity(Bytes document, detail::EvpPkeyPtr key, const PublicKey& public_key) {
  auto impl = std::make_shared<DeviceIdentity::Impl>();
  impl->document = std::move(document);
  impl->key = std::move(key);
  impl->public_key = public_key;
  // Computed here and not passed in, so the id cannot disagree with the public key on either path.
  impl->device_id = device_id_from_public_key(public_key);
  return DeviceIdentity(std::move(impl));
}

}  // namespace

IdentityResult<DeviceIdentity> identity_from_pkcs8(ByteView document) {
  const auto invalid = IdentityError::invalid_file(reasons::private_key_invalid);
  auto parsed = pkcs8::parse_ed25519(document);
  if (!parsed) return fail(invalid);
  SecretArray<32> seed;
  // Move the seed into the self-wiping array, then clear the parser's copy, before the first
  // return that could leave it behind.
  seed.bytes = parsed->seed;
  OPENSSL_cleanse(parsed->seed.data(), parsed->seed.size());

  detail::EvpPkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data(), seed.bytes.size()));
  if (!key) return fail(invalid);
  // The public key is always derived from the seed; a version 1 document carries none, so the
  // comparison below is then skipped.
  auto public_key = raw_public_key(key.get());
  if (!public_key) return fail(invalid);
  // A version 2 document must carry the public key of its own private key.
  if (parsed->public_key && *parsed->public_key != *public_key) return fail(invalid);
  return make_identity(Bytes(document.begin(), document.end()), std::move(key), *public_key);
}

IdentityResult<DeviceIdentity> generate_identity_key() {
  const auto failed = IdentityError::crypto(labels::generate_ed25519);
  detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return fail(failed);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1 || raw == nullptr) return fail(failed);
  // Take ownership at once, so that the failure returns below free the key.
  detail::EvpPkeyPtr key(raw);

  SecretArray<32> seed;
  std::size_t length = seed.bytes.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.bytes.data(), &length) != 1 || length != 32) {
    return fail(failed);
  }
  auto public_key = raw_public_key(key.get());
  if (!public_key) return fail(failed);
  return make_identity(pkcs8::encode_ed25519_v2(seed.bytes, *public_key), std::move(key),
                       *public_key);
}

// Ed25519 hashes internally, so the digest argument stays null and the whole message goes through
// one EVP_DigestSign call instead of incremental updates.
Signature sign_with_identity(const DeviceIdentity& identity, ByteView message) {
  Signature out{};
  std::size_t length = out.size();
  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 signing of a valid key fails only when memory runs out.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, identity.impl().key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    std::abort();
  }
  return out;
}

bool verify_ed25519(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  detail::EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compare with 1 exactly: OpenSSL returns 0 for a mismatch and may return a negative value for
  // other errors, which would read as true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

DeviceId device_id_from_public_key(const PublicKey& public_key) { return blake3(public_key); }

std::string hex_encode(ByteView bytes) { return to_hex(bytes); }

IdentityResult<std::array<std::uint8_t, 32>> hex_decode(std::string_view text) {
  // Length is tested first: 63 digits give the length reason, while 64 characters including a "g"
  // give the character reason.
  if (text.size() != 64) return fail(IdentityError::invalid_trust_store(reasons::hex_length_invalid));
  auto bytes = parse_hex_array<32>(text);
  if (!bytes) return fail(IdentityError::invalid_trust_store(reasons::hex_character_invalid));
  return *bytes;
}

}  // namespace pelvane::identity
