#pragma once
// The per-run TLS identity and the two TLS configurations over OpenSSL.
// TLS accepts any non-empty peer certificate (handshake signatures are still verified);
// the peer's identity is proven afterwards by the authentication proof.

#include <memory>
#include <optional>

#include <openssl/types.h>

#include "pelvane/base/bytes.hpp"
#include "pelvane/identity/errors.hpp"

namespace pelvane::identity {

inline constexpr std::string_view kTlsServerName = "pelvane.local";

// A fresh Ed25519 key and self-signed X.509 certificate for this run; never stored.
// Immutable; copies share the key.
class TlsIdentity {
 public:
  ByteView certificate_der() const;
  ByteView private_key_der() const;  // PKCS#8 (secret)
  // BLAKE3-256 of the certificate DER.
  const Digest& certificate_digest() const;

  struct Impl;
  explicit TlsIdentity(std::shared_ptr<const Impl> impl);
  const Impl& impl() const { return *m_impl; }

 private:
  std::shared_ptr<const Impl> m_impl;
};

// Fails with tls "generate_ephemeral_tls_key", "create_certificate_parameters" or
// "sign_identity_certificate".
IdentityResult<TlsIdentity> create_tls_identity();

// A built, immutable OpenSSL context shared by every connection that uses it.
// Wrap it with asio after SSL_CTX_up_ref(native_handle()).
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<SSL_CTX> context) : m_context(std::move(context)) {}
  SSL_CTX* native_handle() const { return m_context.get(); }
  const std::shared_ptr<SSL_CTX>& shared_context() const { return m_context; }

 private:
  std::shared_ptr<SSL_CTX> m_context;
};

// TLS 1.3 and 1.2, the run's certificate as client certificate, any non-empty server
// certificate accepted. Fails with tls "enable_client_protocol_versions" or
// "configure_client_identity". The connector sets the server name "pelvane.local".
IdentityResult<TlsConfig> build_client_tls_config(const TlsIdentity& identity);

// TLS 1.3 and 1.2, the run's certificate as server certificate, a client certificate
// mandatory and any non-empty one accepted. Fails with tls "enable_server_protocol_versions"
// or "configure_server_identity".
IdentityResult<TlsConfig> build_server_tls_config(const TlsIdentity& identity);

// The DER of the first certificate the peer presented in this TLS session; none without one.
std::optional<Bytes> peer_certificate_der(const SSL* ssl);

}  // namespace pelvane::identity
