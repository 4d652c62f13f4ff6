// The client and server TLS configurations and their first-contact certificate verifiers.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "tls_identity_impl.hpp"

namespace pelvane::identity {

namespace {

// First-contact verifier of both sides: accepts any non-empty end-entity certificate and
// ignores the chain, names and dates. It replaces only the chain check; OpenSSL still
// verifies the handshake signature with the presented certificate's key.
int first_contact_verifier(X509_STORE_CTX* store, void* /*unused*/) {
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert == nullptr || i2d_X509(cert, nullptr) <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

struct ConfigLabels {
  std::string_view versions;
  std::string_view identity;
};

IdentityResult<TlsConfig> build_config(const TlsIdentity& identity, bool server) {
  const ConfigLabels names =
      server ? ConfigLabels{labels::enable_server_protocol_versions, labels::configure_server_identity}
             : ConfigLabels{labels::enable_client_protocol_versions, labels::configure_client_identity};

  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()),
                                   detail::SslCtxFree{});
  if (!context) return fail(IdentityError::tls(names.versions));
  SSL_CTX* ctx = context.get();
  // TLS 1.3 preferred, TLS 1.2 accepted, nothing older.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(IdentityError::tls(names.versions));
  }
  // The proof binds the certificate presented in this handshake: no session resumption
  // (which skips the certificate) and no renegotiation (which could swap it).
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (server && SSL_CTX_set_num_tickets(ctx, 0) != 1) return fail(IdentityError::tls(names.versions));

  // Server: client authentication requested and mandatory, no certificate authority names.
  const int mode = server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, first_contact_verifier, nullptr);

  const auto& impl = identity.impl();
  if (SSL_CTX_use_certificate(ctx, impl.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, impl.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return fail(IdentityError::tls(names.identity));
  }
  return TlsConfig(std::move(context));
}

}  // namespace

IdentityResult<TlsConfig> build_client_tls_config(const TlsIdentity& identity) {
  return build_config(identity, /*server=*/false);
}

IdentityResult<TlsConfig> build_server_tls_config(const TlsIdentity& identity) {
  return build_config(identity, /*server=*/true);
}

std::optional<Bytes> peer_certificate_der(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return std::nullopt;
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d_X509(cert, &cursor) != length) return std::nullopt;
  return out;
}

}  // namespace pelvane::identity
