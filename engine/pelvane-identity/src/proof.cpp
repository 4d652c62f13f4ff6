/*
 * Proves that the holder of a device key is the endpoint of this particular TLS connection. The
 * signer signs a transcript of session id, both nonces and its own certificate digest; the
 * verifier rebuilds the same bytes from what it saw itself and checks the signature against them.
 * Device ids are derived from the public key, so a claimed id can be checked without a lookup.
 * Whether a proven peer is also trusted is not decided here; the last two functions only translate
 * such a decision into protocol values.
 */
#include "pelvane/identity/proof.hpp"

#include <algorithm>

#include "pelvane/base/blake3.hpp"

namespace pelvane::identity {

namespace {

// The four-iterator form also compares lengths, so a field of the wrong size is simply unequal.
bool equals(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

}  // namespace

Digest certificate_digest(ByteView certificate_der) { return blake3(certificate_der); }

// Shows the first 10 bytes as five groups of four digits, 24 characters with the dashes. Bytes
// 0x3a 0x0f give the group 3A0F.
std::string device_fingerprint(const DeviceId& device_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i > 0 && i % 2 == 0) out += '-';
    out += digits[device_id[i] >> 4];
    out += digits[device_id[i] & 0x0f];
  }
  return out;
}

// Fields are joined without separators or lengths, so both sides must keep this exact order. The
// signer's nonce comes first: the prover passes its own nonce there, the verifier the peer's.
AuthTranscript auth_transcript(const SessionId& session_id, const Nonce& signer_nonce, const Nonce& verifier_nonce,
                               const Digest& signer_certificate_digest) {
  AuthTranscript out{};
  auto cursor = std::copy(kAuthProtocolLabel.begin(), kAuthProtocolLabel.end(), out.begin());
  cursor = std::copy(session_id.begin(), session_id.end(), cursor);
  cursor = std::copy(signer_nonce.begin(), signer_nonce.end(), cursor);
  cursor = std::copy(verifier_nonce.begin(), verifier_nonce.end(), cursor);
  std::copy(signer_certificate_digest.begin(), signer_certificate_digest.end(), cursor);
  return out;
}

protocol::AuthChallenge build_auth_proof(const DeviceIdentity& identity, const SessionId& session_id,
                                         const Nonce& own_nonce, const Nonce& peer_nonce,
                                         const Digest& own_certificate_digest) {
  const AuthTranscript transcript = auth_transcript(session_id, own_nonce, peer_nonce, own_certificate_digest);
  protocol::AuthChallenge challenge;
  challenge.device_public_key = to_bytes(identity.public_key());
  challenge.tls_certificate_digest = to_bytes(own_certificate_digest);
  challenge.local_nonce = to_bytes(own_nonce);
  challenge.peer_nonce = to_bytes(peer_nonce);
  challenge.signature = to_bytes(sign_with_identity(identity, transcript));
  return challenge;
}

IdentityResult<VerifiedPeer> verify_auth_proof(const protocol::AuthChallenge& challenge, ByteView claimed_device_id,
                                               const SessionId& session_id, const Nonce& peer_hello_nonce,
                                               const Nonce& own_nonce, ByteView peer_certificate_der) {
  // Checked before the copy into the fixed 32-byte array below, which would otherwise overrun on a
  // longer field.
  if (challenge.device_public_key.size() != 32) return fail(IdentityError::invalid_proof(reasons::public_key_length));
  if (challenge.signature.size() != 64) return fail(IdentityError::invalid_proof(reasons::signature_length));
  if (challenge.tls_certificate_digest.size() != 32) {
    return fail(IdentityError::invalid_proof(reasons::certificate_digest_length));
  }
  // Replays from another session fail here, before any signature work.
  if (!equals(challenge.local_nonce, peer_hello_nonce) || !equals(challenge.peer_nonce, own_nonce)) {
    return fail(IdentityError::invalid_proof(reasons::nonce_mismatch));
  }
  // A proof relayed through another TLS connection names a certificate other than the one
  // presented here.
  const Digest presented = certificate_digest(peer_certificate_der);
  if (!equals(presented, challenge.tls_certificate_digest)) {
    return fail(IdentityError::invalid_proof(reasons::certificate_mismatch));
  }
  PublicKey public_key{};
  std::copy(challenge.device_public_key.begin(), challenge.device_public_key.end(), public_key.begin());
  const DeviceId device_id = device_id_from_public_key(public_key);
  // The key must hash to the id the peer claimed; a claimed id of another length fails here too.
  if (!equals(claimed_device_id, device_id)) return fail(IdentityError::of_kind(IdentityErrorKind::key_changed));

  // The transcript is rebuilt from this side's own values, never from the proof's fields.
  const AuthTranscript transcript = auth_transcript(session_id, peer_hello_nonce, own_nonce, presented);
  if (!verify_ed25519(public_key, transcript, challenge.signature)) {
    return fail(IdentityError::invalid_proof(reasons::signature_invalid));
  }
  return VerifiedPeer{device_fingerprint(device_id), device_id, public_key};
}

std::optional<protocol::ErrorDetail> auth_rejection_detail(PeerDecision decision) {
  if (decision == PeerDecision::accept) return std::nullopt;
  protocol::ErrorDetail detail;
  if (decision == PeerDecision::reject) {
    detail.code = protocol::ErrorCode::confirmation_rejected;
    detail.message_key = "identity.confirmation_rejected";
  } else {
    // Reached for every decision other than accept and reject.
    detail.code = protocol::ErrorCode::blocked;
    detail.message_key = "identity.device_blocked";
  }
  detail.retryable = false;
  return detail;
}

protocol::AuthStatus auth_decision_status(PeerDecision decision) {
  // Relies on AuthStatus listing the outcomes in the order of PeerDecision, one value higher:
  // decision 0 becomes status 1. Reordering either enum would silently send the wrong status.
  return static_cast<protocol::AuthStatus>(static_cast<std::int32_t>(decision) + 1);
}

}  // namespace pelvane::identity
