// The per-run TLS identity and both configurations, handshaking over loopback.

#include <openssl/x509v3.h>

#include "loopback.hpp"
#include "pelvane/base/blake3.hpp"
#include "pelvane/identity/tls.hpp"
#include "test_support.hpp"

namespace pelvane::identity {
namespace {

using testing::run_tls;

// Checks the generated TLS certificate itself and then how the client and server configurations
// behave in real handshakes. Most tests build two endpoints, connect the client of one to the
// server of the other through run_tls, and compare protocol version, exchanged bytes and peer
// certificates. Others put a plain OpenSSL context on one side, so that only the configuration on
// the opposite side is under test. The callback given to run_tls narrows the client's protocol
// versions for a single connection.
struct Endpoint {
  TlsIdentity identity;
  TlsConfig client;
  TlsConfig server;
};

Endpoint make_endpoint() {
  auto identity = create_tls_identity();
  EXPECT_TRUE(identity);
  auto client = build_client_tls_config(*identity);
  auto server = build_server_tls_config(*identity);
  EXPECT_TRUE(client);
  EXPECT_TRUE(server);
  return {*identity, *client, *server};
}

// A client context that presents no certificate and checks nothing.
std::shared_ptr<SSL_CTX> bare_client() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The bare client accepts whatever the server shows, so a failed run comes from the server's
  // demand for a client certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

TEST(IdentityTls, FreshSelfSignedEd25519CertificateWithOneDnsName) {
  auto first = create_tls_identity();
  auto second = create_tls_identity();
  ASSERT_TRUE(first && second);
  // Two calls give different certificates, so a digest identifies one created TLS identity.
  EXPECT_NE(first->certificate_digest(), second->certificate_digest());
  EXPECT_EQ(first->certificate_digest(), blake3(first->certificate_der()));

  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate cursor.
  const unsigned char* cursor = first->certificate_der().data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(first->certificate_der().size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(cert)), EVP_PKEY_ED25519);
  // The signature verifies under the certificate's own public key, which is what makes it
  // self-signed.
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  EXPECT_EQ(X509_check_host(cert, "pelvane.local", 0, 0, nullptr), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // The host check above shows that the expected name matches; the count shows that no second name
  // is present.
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAMES_free(names);

  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* until = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "19750101000000Z");
  ASN1_TIME_set_string_X509(until, "40960101000000Z");
  // Both bounds are compared for equality with fixed dates, so the validity period does not depend
  // on the clock at creation.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), until), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(until);
  X509_free(cert);
}

TEST(IdentityTlsConfig, MutualHandshakeWithAnySelfSignedCertificate) {
  const Endpoint a = make_endpoint();
  const Endpoint b = make_endpoint();
  // The two endpoints were created independently and know nothing of each other's certificate. A
  // successful handshake therefore says nothing about who the peer is; that is left to the proof.
  auto run = run_tls(a.client.native_handle(), b.server.native_handle());
  ASSERT_TRUE(run.client.handshake_ok && run.server.handshake_ok);
  EXPECT_TRUE(run.client.exchange_ok && run.server.exchange_ok);
  EXPECT_EQ(run.client.version, TLS1_3_VERSION);
  // Each side sees the other's certificate: what the proof's digest is checked against.
  ASSERT_TRUE(run.server.peer_certificate && run.client.peer_certificate);
  EXPECT_EQ(blake3(*run.server.peer_certificate), a.identity.certificate_digest());
  EXPECT_EQ(blake3(*run.client.peer_certificate), b.identity.certificate_digest());
}

TEST(IdentityTlsConfig, TlsOneTwoPeerConnects) {
  const Endpoint a = make_endpoint();
  const Endpoint b = make_endpoint();
  // Only the client's upper limit is lowered, for this one connection. The server keeps its normal
  // configuration and has to agree to TLS 1.2.
  auto run = run_tls(a.client.native_handle(), b.server.native_handle(),
                     [](SSL* ssl) { SSL_set_max_proto_version(ssl, TLS1_2_VERSION); });
  ASSERT_TRUE(run.client.handshake_ok && run.server.handshake_ok);
  EXPECT_TRUE(run.client.exchange_ok && run.server.exchange_ok);
  EXPECT_EQ(run.server.version, TLS1_2_VERSION);
  ASSERT_TRUE(run.server.peer_certificate);
  EXPECT_EQ(blake3(*run.server.peer_certificate), a.identity.certificate_digest());
}

TEST(IdentityTlsConfig, ClientWithoutCertificateIsRefused) {
  const Endpoint b = make_endpoint();
  auto bare = bare_client();
  // The refusal reaches the client at different points: during the handshake in TLS 1.2, but
  // possibly after it in TLS 1.3. For the client only exchange_ok is checked, as it is false in
  // both cases.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto run = run_tls(bare.get(), b.server.native_handle(),
                       [version](SSL* ssl) { SSL_set_max_proto_version(ssl, version); });
    EXPECT_FALSE(run.server.handshake_ok);
    // A TLS 1.3 client believes its handshake done and learns of the refusal on reading.
    EXPECT_FALSE(run.client.exchange_ok);
  }
}

TEST(IdentityTlsConfig, TlsOneOnePeerIsRefused) {
  const Endpoint a = make_endpoint();
  const Endpoint b = make_endpoint();
  auto run = run_tls(a.client.native_handle(), b.server.native_handle(), [](SSL* ssl) {
    // OpenSSL's default security level can keep a client from offering TLS 1.1 at all. Level 0
    // lifts this on the client, so that the server gets to decide about the old version.
    SSL_set_security_level(ssl, 0);
    SSL_set_cipher_list(ssl, "DEFAULT:@SECLEVEL=0");
    SSL_set_min_proto_version(ssl, TLS1_1_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_1_VERSION);
  });
  EXPECT_FALSE(run.server.handshake_ok);
  EXPECT_FALSE(run.client.handshake_ok);
}

TEST(IdentityTlsConfig, PrivateKeyDerServesAPlainServer) {
  // The stored PKCS#8 key and certificate load into a context of their own, and the client
  // accepts that server.
  const Endpoint a = make_endpoint();
  const Endpoint b = make_endpoint();
  // This context gets only a certificate and a key. It does not ask for a client certificate, so
  // the test covers the client's acceptance of the server alone.
  std::shared_ptr<SSL_CTX> plain_server(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  const auto& der = b.identity.certificate_der();
  const auto& key = b.identity.private_key_der();
  ASSERT_EQ(SSL_CTX_use_certificate_ASN1(plain_server.get(), static_cast<int>(der.size()), der.data()), 1);
  const unsigned char* cursor = key.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key.size()));
  ASSERT_NE(pkey, nullptr);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(plain_server.get(), pkey), 1);
  // The context holds its own reference to the key after SSL_CTX_use_PrivateKey, so this one can
  // be released before the handshake.
  EVP_PKEY_free(pkey);
  auto run = run_tls(a.client.native_handle(), plain_server.get());
  EXPECT_TRUE(run.client.handshake_ok && run.client.exchange_ok);
}

}  // namespace
}  // namespace pelvane::identity
