#pragma once
// The authentication proof: an Ed25519 signature with the device key over a 128-byte
// transcript binding the protocol label, the session id, both Hello nonces and the digest
// of the signer's own TLS certificate. Pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pelvane/base/bytes.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/errors.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::identity {

using SessionId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 32>;
using AuthTranscript = std::array<std::uint8_t, 128>;

// 15 printable ASCII characters and a zero byte; identical in every engine.
inline constexpr std::array<std::uint8_t, 16> kAuthProtocolLabel = {
    'P', 'E', 'L', 'V', 'A', 'N', 'E', '-', 'A', 'U', 'T', 'H', '-', 'V', '1', 0};

// A peer identity proven in the current session.
struct VerifiedPeer {
  std::string fingerprint;  // "XXXX-XXXX-XXXX-XXXX-XXXX": first 10 bytes of the device id
  DeviceId device_id{};
  PublicKey public_key{};

  bool operator==(const VerifiedPeer&) const = default;
};

// BLAKE3-256 of the whole certificate DER.
Digest certificate_digest(ByteView certificate_der);

// The first 10 bytes of a device id as upper-case hex in five groups of two bytes.
std::string device_fingerprint(const DeviceId& device_id);

// label | session id | signer's nonce | verifier's nonce | signer's certificate digest.
AuthTranscript auth_transcript(const SessionId& session_id, const Nonce& signer_nonce, const Nonce& verifier_nonce,
                               const Digest& signer_certificate_digest);

// The AuthChallenge of this side: own_nonce from the own Hello, peer_nonce from the peer's,
// own_certificate_digest of the run's TLS certificate.
protocol::AuthChallenge build_auth_proof(const DeviceIdentity& identity, const SessionId& session_id,
                                         const Nonce& own_nonce, const Nonce& peer_nonce,
                                         const Digest& own_certificate_digest);

// Checks the peer's proof against what this side saw itself, in a fixed order; the first
// failure ends it: invalid_proof with its text ("public key length is invalid", "signature
// length is invalid", "certificate digest length is invalid", "nonce does not match this
// session", "TLS certificate does not match the signed proof", "Ed25519 signature verification
// failed"), or key_changed when the claimed device id is not that of the proving key.
IdentityResult<VerifiedPeer> verify_auth_proof(const protocol::AuthChallenge& challenge, ByteView claimed_device_id,
                                               const SessionId& session_id, const Nonce& peer_hello_nonce,
                                               const Nonce& own_nonce, ByteView peer_certificate_der);

// The rejection of a negative AuthDecision: none for accept; code 12
// "identity.confirmation_rejected" for reject; code 13 "identity.device_blocked" for block.
std::optional<protocol::ErrorDetail> auth_rejection_detail(PeerDecision decision);

// The AuthDecision status of a decision (its value plus one).
protocol::AuthStatus auth_decision_status(PeerDecision decision);

}  // namespace pelvane::identity
