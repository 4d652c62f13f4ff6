// The per-run TLS key and self-signed certificate.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "pelvane/base/blake3.hpp"
#include "tls_identity_impl.hpp"

namespace pelvane::identity {

// The body runs before the members are destroyed, so the buffer still exists when it is wiped.
// OPENSSL_cleanse is used because a plain memset just before release may be optimised away.
TlsIdentity::Impl::~Impl() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

TlsIdentity::TlsIdentity(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
// The accessors return views or references into the shared Impl, valid only while something still
// owns it.
ByteView TlsIdentity::certificate_der() const { return m_impl->certificate; }
ByteView TlsIdentity::private_key_der() const { return m_impl->private_key; }
const Digest& TlsIdentity::certificate_digest() const { return m_impl->digest; }

namespace {

// Engine threads can still be working while the process exits; OpenSSL's exit-time cleanup
// would free its locks under them. Set before anything else initialises the library.
[[maybe_unused]] const bool g_openssl_without_exit_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

namespace {

// Peers never look at these fields; only the certificate's digest matters.
constexpr const char* kSubjectCommonName = "pelvane self-signed certificate";
// Years are written with four digits; OpenSSL stores 1975 as UTCTime and 4096 as GeneralizedTime,
// the split X.509 requires at 2050.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

struct Asn1IntegerFree {
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
struct BignumFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Fills the certificate's own serial field in place with a number read big-endian from 16 random
// bytes. Clearing the top bit, such as 0xff to 0x7f, also spares the DER integer a leading zero
// byte.
bool set_random_serial(X509* cert) {
  unsigned char serial[16] = {};
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, BignumFree> number(BN_bin2bn(serial, sizeof serial, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Fills in everything the signature will cover, so it must run before X509_sign; a later change
// would invalidate the signature.
bool set_parameters(X509* cert, EVP_PKEY* key) {
  // Extensions, such as the one added below, are allowed only in version 3 certificates.
  if (X509_set_version(cert, X509_VERSION_3) != 1 || !set_random_serial(cert)) return false;
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), kNotAfter) != 1) {
    return false;
  }
  // This pointer refers to the name inside the certificate, so adding the entry edits it directly.
  // The issuer receives a copy, which is why the common name is added first; equal names mark the
  // certificate as self-issued.
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kSubjectCommonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1) {
    return false;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + std::string(kTlsServerName);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str()));
  // X509_add_ext stores a copy, so the extension here is still freed by its handle. The -1 appends
  // it.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Encodes in two passes: a null output returns only the length, then the second call writes. That
// call advances the pointer it is given, hence the separate cursor.
std::optional<Bytes> certificate_bytes(X509* cert) {
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return std::nullopt;
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d_X509(cert, &cursor) != length) return std::nullopt;
  return out;
}

// Produces unencrypted PKCS#8 DER, so the returned bytes are as secret as the key itself.
std::optional<Bytes> private_key_bytes(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return std::nullopt;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return std::nullopt;
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) return std::nullopt;
  return out;
}

}  // namespace

// Makes a new key and certificate on each call. The steps depend on each other: the key goes into
// the certificate's fields, then signs them, and only the signed result is encoded and hashed.
IdentityResult<TlsIdentity> create_tls_identity() {
  detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw_key) != 1 ||
      raw_key == nullptr) {
    return fail(IdentityError::tls(labels::generate_ephemeral_tls_key));
  }
  // Takes ownership of the key from keygen, so the returns below free it.
  detail::EvpPkeyPtr key(raw_key);

  detail::X509Ptr cert(X509_new());
  if (!cert || !set_parameters(cert.get(), key.get())) {
    return fail(IdentityError::tls(labels::create_certificate_parameters));
  }
  // Ed25519 signs without a separate digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) {
    return fail(IdentityError::tls(labels::sign_identity_certificate));
  }
  auto certificate = certificate_bytes(cert.get());
  auto private_key = private_key_bytes(key.get());
  if (!certificate || !private_key) return fail(IdentityError::tls(labels::sign_identity_certificate));

  auto impl = std::make_shared<TlsIdentity::Impl>();
  // Hashed before the bytes are moved away on the next line. The digest covers the full DER, as
  // certificate_digest in proof.cpp does for the certificate a peer presents.
  impl->digest = blake3(*certificate);
  impl->certificate = std::move(*certificate);
  impl->private_key = std::move(*private_key);
  impl->key = std::move(key);
  impl->cert = std::move(cert);
  return TlsIdentity(std::move(impl));
}

}  // namespace pelvane::identity
