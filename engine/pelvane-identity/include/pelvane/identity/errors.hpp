#pragma once
// Failures of the device identity, the trust store, the TLS set-up and the proof checks.
// Callers branch on code() only; detail() is for people and logs.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "pelvane/base/result.hpp"

namespace pelvane::identity {

enum class IdentityErrorKind : std::uint8_t {
  storage = 0,
  invalid_file = 1,
  insecure_permissions = 2,
  crypto = 3,
  tls = 4,
  invalid_proof = 5,
  key_changed = 6,
  blocked = 7,
  rejected = 8,
  invalid_trust_store = 9,
  trust_store_full = 10,
};

namespace codes {
// A file operation failed (payload: operation label and system error).
inline constexpr std::string_view storage = "identity.storage";
// The identity file is oversized, has an unknown header or no valid Ed25519 key.
inline constexpr std::string_view invalid_file = "identity.invalid_file";
// The identity file grants access to group or others.
inline constexpr std::string_view insecure_permissions = "identity.insecure_permissions";
// Generating an Ed25519 key failed.
inline constexpr std::string_view crypto = "identity.crypto";
// Building the TLS identity or a TLS configuration failed.
inline constexpr std::string_view tls = "identity.tls";
// An authentication proof is malformed or does not verify.
inline constexpr std::string_view invalid_proof = "identity.invalid_proof";
// A peer presented a key that does not belong to the claimed or expected device id.
inline constexpr std::string_view key_changed = "identity.key_changed";
// A peer is blocked (also the result of recording a block).
inline constexpr std::string_view blocked = "identity.blocked";
// A peer was rejected; the trust store is unchanged.
inline constexpr std::string_view rejected = "identity.rejected";
// The trust file is damaged or oversized, or a hex field is malformed.
inline constexpr std::string_view invalid_trust_store = "identity.invalid_trust_store";
// The trust store already holds its maximum number of entries.
inline constexpr std::string_view trust_store_full = "identity.trust_store_full";
}  // namespace codes

// Operation labels: the step in which a storage, crypto or TLS failure happened.
namespace labels {
inline constexpr std::string_view open_identity = "open_identity";
inline constexpr std::string_view stat_identity_permissions = "stat_identity_permissions";
inline constexpr std::string_view stat_identity = "stat_identity";
inline constexpr std::string_view read_identity = "read_identity";
inline constexpr std::string_view create_identity_directory = "create_identity_directory";
inline constexpr std::string_view restrict_identity_directory = "restrict_identity_directory";
inline constexpr std::string_view create_identity_temp = "create_identity_temp";
inline constexpr std::string_view restrict_private_file = "restrict_private_file";
inline constexpr std::string_view write_identity = "write_identity";
inline constexpr std::string_view commit_identity = "commit_identity";
inline constexpr std::string_view sync_identity_directory = "sync_identity_directory";
inline constexpr std::string_view generate_ed25519 = "generate_ed25519";
inline constexpr std::string_view open_trust = "open_trust";
inline constexpr std::string_view stat_trust = "stat_trust";
inline constexpr std::string_view read_trust = "read_trust";
inline constexpr std::string_view create_trust_temp = "create_trust_temp";
inline constexpr std::string_view write_trust = "write_trust";
inline constexpr std::string_view commit_trust = "commit_trust";
inline constexpr std::string_view generate_ephemeral_tls_key = "generate_ephemeral_tls_key";
inline constexpr std::string_view create_certificate_parameters = "create_certificate_parameters";
inline constexpr std::string_view sign_identity_certificate = "sign_identity_certificate";
inline constexpr std::string_view enable_client_protocol_versions = "enable_client_protocol_versions";
inline constexpr std::string_view configure_client_identity = "configure_client_identity";
inline constexpr std::string_view enable_server_protocol_versions = "enable_server_protocol_versions";
inline constexpr std::string_view configure_server_identity = "configure_server_identity";
}  // namespace labels

// Fixed reason texts.
namespace reasons {
inline constexpr std::string_view identity_too_large = "file exceeds the identity size limit";
inline constexpr std::string_view identity_header_unknown = "file header is unknown";
inline constexpr std::string_view private_key_missing = "private key is missing";
inline constexpr std::string_view private_key_invalid = "private key is not valid Ed25519 PKCS#8";
inline constexpr std::string_view hex_length_invalid = "hex field length is invalid";
inline constexpr std::string_view hex_character_invalid = "hex field contains an invalid character";
inline constexpr std::string_view trust_too_large = "file exceeds the trust-store size limit";
inline constexpr std::string_view trust_header_unknown = "file header is unknown";
inline constexpr std::string_view record_state_invalid = "record state is invalid";
inline constexpr std::string_view record_device_id_missing = "record device identifier is missing";
inline constexpr std::string_view record_public_key_missing = "record public key is missing";
inline constexpr std::string_view record_identity_mismatch = "record identity does not match its public key";
inline constexpr std::string_view record_identity_duplicated = "record identity is duplicated";
inline constexpr std::string_view public_key_length = "public key length is invalid";
inline constexpr std::string_view signature_length = "signature length is invalid";
inline constexpr std::string_view certificate_digest_length = "certificate digest length is invalid";
inline constexpr std::string_view nonce_mismatch = "nonce does not match this session";
inline constexpr std::string_view certificate_mismatch = "TLS certificate does not match the signed proof";
inline constexpr std::string_view signature_invalid = "Ed25519 signature verification failed";
}  // namespace reasons

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::storage;
  // Operation label (storage, crypto, tls); empty otherwise.
  std::string_view operation;
  // The system error of a storage failure.
  std::error_code system_error;
  // The fixed reason text (invalid_file, invalid_proof, invalid_trust_store) or the
  // file's path (insecure_permissions); empty otherwise.
  std::string text;

  std::string_view code() const;
  // One line: the label and system error, the reason text, or the path.
  std::string detail() const;

  static IdentityError storage(std::string_view operation, std::error_code error);
  static IdentityError storage_errno(std::string_view operation, int error_number);
  static IdentityError invalid_file(std::string_view reason);
  static IdentityError insecure_permissions(std::string path);
  static IdentityError crypto(std::string_view operation);
  static IdentityError tls(std::string_view operation);
  static IdentityError invalid_proof(std::string_view reason);
  static IdentityError invalid_trust_store(std::string_view reason);
  static IdentityError of_kind(IdentityErrorKind kind);  // kinds without payload
};

// The code of a kind, in kind order "identity.storage" ... "identity.trust_store_full".
std::string_view identity_error_code(IdentityErrorKind kind);

template <class T>
using IdentityResult = Result<T, IdentityError>;

}  // namespace pelvane::identity
