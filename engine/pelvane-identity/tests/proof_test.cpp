// The authentication proof over real TLS sessions on loopback.

#include <openssl/rand.h>

#include "loopback.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/identity/tls.hpp"
#include "test_support.hpp"

namespace pelvane::identity {
namespace {

using testing::run_tls;

// Checks that an authentication proof is accepted only for the session, nonces, certificate and
// key it was made for. Each fixture builds two devices, runs a real TLS handshake between them and
// keeps the certificate the server saw; the client then signs a proof that the server side
// verifies. The tests change either the proof or the values the verifier expects and compare the
// reported reason, which depends on the order of the checks. Session ids and nonces are random
// values made locally, not sent over the TLS connection.
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  RAND_bytes(out.data(), static_cast<int>(out.size()));
  return out;
}

// Joins the two separate keys of one endpoint: the identity key signs proofs, while the TLS
// identity supplies the certificate shown in the handshake. A proof ties them together by signing
// over the certificate digest.
struct Device {
  DeviceIdentity identity;
  TlsIdentity tls;
  TlsConfig client;
  TlsConfig server;
};

Device make_device() {
  auto identity = generate_identity_key();
  auto tls = create_tls_identity();
  // EXPECT is used because ASSERT macros return without a value and so cannot be used in a
  // function that returns a Device.
  EXPECT_TRUE(identity && tls);
  return {*identity, *tls, *build_client_tls_config(*tls), *build_server_tls_config(*tls)};
}

// One authenticated connection from the server's point of view: the client signs, the server
// verifies against the certificate its TLS session presented.
struct Connection {
  // The random defaults give each new Connection its own session id and nonces, so two connections
  // of the same devices still differ.
  SessionId session_id = random_array<16>();
  Nonce client_nonce = random_array<32>();
  Nonce server_nonce = random_array<32>();
  Bytes client_certificate_seen_by_server;
};

Connection connect(const Device& client, const Device& server) {
  Connection connection;
  auto run = run_tls(client.client.native_handle(), server.server.native_handle());
  EXPECT_TRUE(run.server.handshake_ok && run.server.peer_certificate);
  // The certificate is taken from the server's TLS session and not from the client's Device, so
  // verification uses what was really presented. It stays empty if the handshake gave none.
  if (run.server.peer_certificate) connection.client_certificate_seen_by_server = *run.server.peer_certificate;
  return connection;
}

IdentityResult<VerifiedPeer> server_verifies(const Connection& c, const protocol::AuthChallenge& proof,
                                             const DeviceId& claimed) {
  // The signer's nonce goes before the verifier's. Here the client signs and the server verifies,
  // so client_nonce comes first.
  return verify_auth_proof(proof, claimed, c.session_id, c.client_nonce, c.server_nonce,
                           c.client_certificate_seen_by_server);
}

// The members depend on each other in declaration order: connection needs both devices, and proof
// needs the client and the connection. Moving one up would read objects not yet constructed.
// GoogleTest builds a new fixture for each test, so changes do not carry over.
class IdentityProofTest : public ::testing::Test {
 protected:
  Device client = make_device();
  Device server = make_device();
  Connection connection = connect(client, server);
  protocol::AuthChallenge proof = build_auth_proof(client.identity, connection.session_id, connection.client_nonce,
                                                   connection.server_nonce, client.tls.certificate_digest());
};

// Returns void because ASSERT_FALSE requires it. A failed assertion leaves only this helper, and
// the calling test goes on.
void expect_invalid(const IdentityResult<VerifiedPeer>& result, std::string_view text) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), codes::invalid_proof);
  EXPECT_EQ(result.error().detail(), text);
}

TEST_F(IdentityProofTest, ValidProofVerifies) {
  EXPECT_EQ(proof.device_public_key, Bytes(client.identity.public_key().begin(), client.identity.public_key().end()));
  // Local and peer are seen from the signer: local_nonce is the client's own nonce and peer_nonce
  // is the server's.
  EXPECT_EQ(proof.local_nonce, Bytes(connection.client_nonce.begin(), connection.client_nonce.end()));
  EXPECT_EQ(proof.peer_nonce, Bytes(connection.server_nonce.begin(), connection.server_nonce.end()));
  EXPECT_EQ(proof.signature.size(), 64u);

  auto verified = server_verifies(connection, proof, client.identity.device_id());
  ASSERT_TRUE(verified) << verified.error().detail();
  EXPECT_EQ(verified->device_id, client.identity.device_id());
  EXPECT_EQ(verified->public_key, client.identity.public_key());
  EXPECT_EQ(verified->fingerprint, device_fingerprint(client.identity.device_id()));

  // And the other way round on the same connection, against the client's view.
  auto back = run_tls(client.client.native_handle(), server.server.native_handle());
  ASSERT_TRUE(back.client.peer_certificate);
  // The server is now the signer, so its nonce moves to the front, both here and in the
  // verification.
  auto server_proof = build_auth_proof(server.identity, connection.session_id, connection.server_nonce,
                                       connection.client_nonce, server.tls.certificate_digest());
  EXPECT_TRUE(verify_auth_proof(server_proof, server.identity.device_id(), connection.session_id,
                                connection.server_nonce, connection.client_nonce, *back.client.peer_certificate));
}

TEST_F(IdentityProofTest, FlippedSignatureBitFails) {
  // Covers the first byte, the last byte of the first half and the last byte of the 64-byte
  // signature. Each round starts from an untouched copy of the proof.
  for (std::size_t byte : {0u, 31u, 63u}) {
    auto tampered = proof;
    tampered.signature[byte] ^= 0x01;
    expect_invalid(server_verifies(connection, tampered, client.identity.device_id()), reasons::signature_invalid);
  }
  // A flipped bit in the transcript the verifier rebuilds: another session id.
  Connection other_session = connection;
  // No separate field check reports a differing session id. It counts only through the signed
  // transcript, so the result is signature_invalid and not a mismatch reason.
  other_session.session_id[0] ^= 0x80;
  expect_invalid(server_verifies(other_session, proof, client.identity.device_id()), reasons::signature_invalid);
}

TEST_F(IdentityProofTest, ProofReplayedOnAnotherConnectionFails) {
  // A third party relays the client's valid proof over its own TLS connection to the server:
  // the nonces fit, but the certificate presented there is the third party's.
  const Device third = make_device();
  Connection relayed = connect(third, server);
  // With the session id and both nonces copied over, the certificate is the only value left that
  // differs from the original connection.
  relayed.session_id = connection.session_id;
  relayed.client_nonce = connection.client_nonce;
  relayed.server_nonce = connection.server_nonce;
  expect_invalid(server_verifies(relayed, proof, client.identity.device_id()), reasons::certificate_mismatch);

  // The same proof in a later session of the same two devices fails on the fresh nonces.
  Connection later = connect(client, server);
  // The client presents the same certificate as before, so the digest would still fit. Only the
  // new random nonces tell the two sessions apart.
  expect_invalid(server_verifies(later, proof, client.identity.device_id()), reasons::nonce_mismatch);
}

TEST_F(IdentityProofTest, WrongNonceFails) {
  Connection wrong_peer_nonce = connection;
  // Changes what the verifier expects and leaves the signed proof intact. The rebuilt transcript
  // would differ as well, but the nonce comparison comes before the signature check and decides
  // the reason.
  wrong_peer_nonce.client_nonce[5] ^= 0x01;
  expect_invalid(server_verifies(wrong_peer_nonce, proof, client.identity.device_id()), reasons::nonce_mismatch);
  Connection wrong_own_nonce = connection;
  wrong_own_nonce.server_nonce[31] ^= 0x01;
  expect_invalid(server_verifies(wrong_own_nonce, proof, client.identity.device_id()), reasons::nonce_mismatch);
  auto short_nonce = proof;
  short_nonce.local_nonce.pop_back();
  // A nonce of 31 bytes is reported as a mismatch. Unlike keys, signatures and digests, nonces
  // have no length reason of their own in these tests.
  expect_invalid(server_verifies(connection, short_nonce, client.identity.device_id()), reasons::nonce_mismatch);
}

TEST_F(IdentityProofTest, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::function<void(protocol::AuthChallenge&)> change;
    std::string_view text;
  };
  // Each row breaks two checks at once and expects the reason of the earlier one. Since the later
  // fault of one row is the earlier fault of the next, the five rows together fix the whole order:
  // key length, signature length, digest length, nonces, certificate, signature.
  const std::vector<Case> cases = {
      {"31-byte key and 63-byte signature",
       [](auto& p) {
         p.device_public_key.pop_back();
         p.signature.pop_back();
       },
       reasons::public_key_length},
      {"63-byte signature and short digest",
       [](auto& p) {
         p.signature.pop_back();
         p.tls_certificate_digest.pop_back();
       },
       reasons::signature_length},
      {"short digest and wrong nonce",
       [](auto& p) {
         p.tls_certificate_digest.pop_back();
         p.peer_nonce[0] ^= 1;
       },
       reasons::certificate_digest_length},
      {"wrong nonce and wrong digest",
       [](auto& p) {
         p.peer_nonce[0] ^= 1;
         p.tls_certificate_digest[0] ^= 1;
       },
       reasons::nonce_mismatch},
      {"wrong digest and bad signature",
       [](auto& p) {
         p.tls_certificate_digest[0] ^= 1;
         p.signature[0] ^= 1;
       },
       reasons::certificate_mismatch},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto changed = proof;
    row.change(changed);
    expect_invalid(server_verifies(connection, changed, client.identity.device_id()), row.text);
  }
}

TEST_F(IdentityProofTest, ClaimedIdOfAnotherKeyIsKeyChanged) {
  const Device other = make_device();
  // The second claim is the correct id cut to 31 bytes. It must fail like a foreign id, so a
  // matching prefix is not enough.
  for (ByteView claimed : {ByteView(other.identity.device_id()), ByteView(client.identity.device_id()).first(31)}) {
    // Called directly because server_verifies takes a full DeviceId and could not pass the 31-byte
    // claim.
    auto result = verify_auth_proof(proof, claimed, connection.session_id, connection.client_nonce,
                                    connection.server_nonce, connection.client_certificate_seen_by_server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), codes::key_changed);
    EXPECT_EQ(result.error().detail(), "");
  }
  // A key that is no valid point: its own id is claimed, the signature cannot verify.
  auto bad_key = proof;
  // The key keeps its 32 bytes and so passes the length check. The claimed id below is derived
  // from the same bytes, which also rules out key_changed and leaves the signature as the first
  // thing to fail.
  std::fill(bad_key.device_public_key.begin(), bad_key.device_public_key.end(), 0xff);
  PublicKey bad{};
  std::fill(bad.begin(), bad.end(), 0xff);
  expect_invalid(server_verifies(connection, bad_key, device_id_from_public_key(bad)), reasons::signature_invalid);
}

TEST(IdentityProof, FingerprintAndRejectionDetails) {
  DeviceId id{};
  const std::uint8_t prefix[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82, 0x93};
  std::copy(std::begin(prefix), std::end(prefix), id.begin());
  // The fingerprint uses only the first ten bytes, as 20 hex digits in five groups of four. Byte
  // 10 is set to 0xff so that reading one byte too many would show in the text.
  id[10] = 0xff;
  EXPECT_EQ(device_fingerprint(id), "0A1B-2C3D-4E5F-6071-8293");

  // Accepting yields no error detail, while rejecting and blocking each have their own code and
  // message key.
  EXPECT_EQ(auth_rejection_detail(PeerDecision::accept), std::nullopt);
  protocol::ErrorDetail rejected;
  rejected.code = protocol::ErrorCode::confirmation_rejected;
  rejected.message_key = "identity.confirmation_rejected";
  EXPECT_EQ(auth_rejection_detail(PeerDecision::reject), rejected);
  protocol::ErrorDetail blocked;
  blocked.code = protocol::ErrorCode::blocked;
  blocked.message_key = "identity.device_blocked";
  EXPECT_EQ(auth_rejection_detail(PeerDecision::block), blocked);
  EXPECT_EQ(auth_decision_status(PeerDecision::accept), protocol::AuthStatus::accepted);
  EXPECT_EQ(auth_decision_status(PeerDecision::block), protocol::AuthStatus::blocked);
}

TEST(IdentityProof, TranscriptLayout) {
  SessionId session{};
  session.fill(1);
  Nonce signer{};
  signer.fill(2);
  Nonce verifier{};
  verifier.fill(3);
  Digest digest{};
  digest.fill(4);
  const AuthTranscript transcript = auth_transcript(session, signer, verifier, digest);
  // The label is 15 characters plus a zero byte, 16 in all. The explicit length is needed because
  // a string built from the literal alone would stop before that zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(transcript.data()), 16), std::string("PELVANE-AUTH-V1\0", 16));
  // The four fields were filled with 1 to 4, so a swapped or shifted field shows at once. After
  // the label come the session id at 16 to 31, the signer's nonce at 32 to 63, the verifier's
  // nonce at 64 to 95 and the digest at 96 to 127.
  EXPECT_EQ(transcript[16], 1);
  EXPECT_EQ(transcript[31], 1);
  EXPECT_EQ(transcript[32], 2);
  EXPECT_EQ(transcript[64], 3);
  EXPECT_EQ(transcript[96], 4);
  EXPECT_EQ(transcript[127], 4);
}

}  // namespace
}  // namespace pelvane::identity
