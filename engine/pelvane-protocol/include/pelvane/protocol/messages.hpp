/*
 * Holds the values that the codec, the validator and the session state hand to one another. A
 * sender fills a payload struct and passes it to make_envelope, which stamps the version and
 * derives the message type from the variant; a receiver gets the same Envelope shape back from
 * decoding. The numbers after the fields are wire field numbers. The MessageType values, the order
 * of the Payload alternatives and the wire tags 10 to 32 form one sequence and have to stay
 * aligned. The structs enforce no lengths or limits themselves; that is left to validate_envelope.
 */
#pragma once
// The peer wire messages of package pelvane.v1: one Envelope carrying one of 23 payloads.
// Plain values: a decoded Envelope owns all its strings, byte strings and nested records.
//
// Enumerations keep the wire's int32 as their underlying type, so a value that is not
// listed survives decoding as a number; validate_envelope refuses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/base/bytes.hpp"
#include "pelvane/protocol/compact_bytes.hpp"

namespace pelvane::protocol {

// Envelope.message_type: the payload's oneof tag minus 9.
enum class MessageType : std::int32_t {
  // Equals the index of monostate, so an envelope without a payload reports this value through
  // payload_type.
  unspecified = 0,
  hello = 1,
  transfer_offer = 2,
  transfer_decision = 3,
  manifest_begin = 4,
  manifest_entry = 5,
  manifest_end = 6,
  chunk_header = 7,
  chunk_ack = 8,
  file_commit = 9,
  file_result = 10,
  error_detail = 11,
  auth_challenge = 12,
  auth_decision = 13,
  resume_query = 14,
  resume_map = 15,
  receive_plan = 16,
  relay_register = 17,
  relay_register_ack = 18,
  relay_peer_sync = 19,
  relay_tunnel_request = 20,
  relay_tunnel_ready = 21,
  relay_tunnel_offer = 22,
  // A further message needs 24 here, the last place in Payload and tag 33, all together. Inserting
  // one in the middle would shift the index of the alternatives behind it and so change their type
  // on the wire.
  relay_heartbeat = 23,
};

// TransferDecision.status
enum class DecisionStatus : std::int32_t { unspecified = 0, accepted = 1, rejected = 2 };

// TransferDecision.conflict_policy: the receiver's ConflictPolicy index plus one.
enum class WireConflictPolicy : std::int32_t { unspecified = 0, ask = 1, rename = 2, overwrite = 3, skip = 4 };

// FileEntry.type
enum class EntryType : std::int32_t { unspecified = 0, file = 1, directory = 2 };

// FileResult.status: committed and verified (checked, not stored) are successes;
// failed and rejected are failures and need an error.
enum class FileResultStatus : std::int32_t { unspecified = 0, committed = 1, failed = 2, rejected = 3, verified = 4 };

// AuthDecision.status
enum class AuthStatus : std::int32_t { unspecified = 0, accepted = 1, rejected = 2, blocked = 3 };

// ErrorDetail.code: the numeric failure class; message_key names the precise failure.
enum class ErrorCode : std::int32_t {
  unspecified = 0,
  reserved = 1,
  clipboard_unsupported = 2,
  invalid_request = 3,
  cancelled = 4,
  offer_refused = 5,
  digest_mismatch = 6,
  receive_failure = 7,
  destination_unavailable = 8,
  disk_full = 9,
  reserved_10 = 10,
  reserved_11 = 11,
  confirmation_rejected = 12,
  blocked = 13,
  relay_refused = 14,
  relay_busy = 15,
  relay_peer_offline = 16,
};

// ---- nested records ----

struct ErrorDetail {
  // ErrorDetail is a payload of its own (type 11) and also a nested record of TransferDecision,
  // FileResult, AuthDecision and RelayRegisterAck. It has to be defined before them, since
  // std::optional needs the complete type.
  ErrorCode code = ErrorCode::unspecified;                  // 1
  std::string message_key;                                  // 2
  bool retryable = false;                                   // 3
  std::optional<Bytes> related_message_id;                  // 4
  std::optional<Bytes> file_id;                             // 5
  // Optional because 0 is a real offset: "no range" and "a range from the first byte" stay
  // distinct.
  std::optional<std::uint64_t> range_offset;                // 6
  std::optional<std::uint32_t> range_length;                // 7
  // The defaulted comparison covers every member, so a newly added field takes part in equality
  // without further code.
  bool operator==(const ErrorDetail&) const = default;
};

// An entry without content_hash differs from one with an empty hash. The plain fields make no such
// distinction: a size that was never set reads as 0, like that of an empty file.
struct FileEntry {
  Bytes file_id;                                            // 1
  std::string relative_path;                                // 2
  std::uint64_t size = 0;                                   // 3
  std::int64_t modified_time_ms = 0;                        // 4
  EntryType type = EntryType::unspecified;                  // 5
  std::uint32_t unix_mode = 0;                              // 6
  std::optional<Bytes> content_hash;                        // 7
  bool operator==(const FileEntry&) const = default;
};

// Both bounds are offsets, unlike the offset and length pair of ChunkHeader and ChunkAck, so code
// that moves between the two forms has to convert.
struct VerifiedRange {
  std::uint64_t start_offset = 0;                           // 1
  std::uint64_t end_offset = 0;                             // 2
  std::uint64_t checkpoint_generation = 0;                  // 3
  bool operator==(const VerifiedRange&) const = default;
};

struct ResumeFile {
  // CompactBytes here and in ResumeFileMap, but Bytes in FileEntry and the chunk messages, so
  // matching ids across them compares two different types.
  CompactBytes file_id;                                     // 1
  std::uint64_t size = 0;                                   // 2
  std::int64_t modified_time_ms = 0;                        // 3
  std::optional<Bytes> content_hash;                        // 4
  bool operator==(const ResumeFile&) const = default;
};

struct ResumeFileMap {
  CompactBytes file_id;                                     // 1
  std::uint64_t size = 0;                                   // 2
  // The vector has no bound of its own; the limit, kMaxVerifiedRanges (4096), lives in
  // validation.hpp.
  std::vector<VerifiedRange> verified_ranges;               // 3
  bool operator==(const ResumeFileMap&) const = default;
};

// Shared by RelayRegisterAck and RelayPeerSync, so a change to its fields alters both messages.
struct RelayPeerInfo {
  Bytes device_id;                                          // 1
  std::string display_name;                                 // 2
  std::string platform;                                     // 3
  std::vector<std::string> capabilities;                    // 4
  bool operator==(const RelayPeerInfo&) const = default;
};

// ---- payloads ----

struct Hello {
  Bytes device_id;                                          // 1
  std::string display_name;                                 // 2
  std::vector<std::string> capabilities;                    // 3
  Bytes nonce;                                              // 4
  // With the next field this forms a version range. Left at their defaults, the two give 0 to 0,
  // which does not contain kProtocolVersion (1), so a sender has to fill both.
  std::uint32_t minimum_protocol_version = 0;               // 5
  std::uint32_t maximum_protocol_version = 0;               // 6
  // check_required_capabilities compares these words with the set the reading side supports;
  // has_capability looks only at the capabilities list above. A word placed in one list is
  // therefore not found through the other.
  std::vector<std::string> required_capabilities;           // 7
  // An absent port stays distinct from port 0.
  std::optional<std::uint32_t> listen_port;                 // 8
  bool operator==(const Hello&) const = default;
};

// The session state remembers manifest_digest and file_count from this message, and a manifest
// that disagrees ends in manifest_mismatch. Both values therefore have to be final before the
// offer goes out.
struct TransferOffer {
  Bytes manifest_digest;                                    // 1
  std::uint64_t file_count = 0;                             // 2
  std::uint64_t total_size = 0;                             // 3
  std::string primary_file_name;                            // 4
  bool is_text = false;                                     // 5
  // Absence matches make_text_preview, which returns nothing when no visible character is left.
  // The limit of 20 counts characters, so a preview with multi-byte UTF-8 text can take more than
  // 20 bytes.
  std::optional<std::string> text_preview;                  // 6
  bool is_clipboard = false;                                // 7
  // Content kind of the selection: 0 media, 1 files, 2 folder, 3 text, 4 clipboard.
  std::optional<std::uint32_t> send_type;                   // 8
  bool operator==(const TransferOffer&) const = default;
};

struct TransferDecision {
  // Starts as unspecified, so a decision whose status was never set does not pass for an
  // acceptance.
  DecisionStatus status = DecisionStatus::unspecified;      // 1
  // The shift by one leaves 0 free for "not set": policy index 0 travels as 1 (ask) and index 2 as
  // 3 (overwrite).
  WireConflictPolicy conflict_policy = WireConflictPolicy::unspecified;  // 2
  std::optional<ErrorDetail> rejection;                     // 3
  bool operator==(const TransferDecision&) const = default;
};

// A manifest is spread over many envelopes: this one, one ManifestEntry per file or directory,
// then ManifestEnd. The session state counts the entries from here on, and each envelope has to
// fit a frame by itself, so the whole manifest may be larger than kMaxFrameLength.
struct ManifestBegin {
  Bytes manifest_digest;                                    // 1
  std::uint64_t entry_count = 0;                            // 2
  bool operator==(const ManifestBegin&) const = default;
};

struct ManifestEntry {
  // A nested message can be missing on the wire. Test for it before use; a missing entry is not
  // the same as an entry full of default values.
  std::optional<FileEntry> entry;                           // 1
  bool operator==(const ManifestEntry&) const = default;
};

struct ManifestEnd {
  Bytes manifest_digest;                                    // 1
  std::uint64_t entry_count = 0;                            // 2
  bool operator==(const ManifestEnd&) const = default;
};

// Describes chunk bytes that follow the frame raw. They could not travel inside it: kMaxChunkLen
// is 16,777,216, which is 16 times the largest frame body of 1,048,576.
struct ChunkHeader {
  Bytes file_id;                                            // 1
  std::uint64_t offset = 0;                                 // 2
  std::uint32_t length = 0;                                 // 3
  Bytes chunk_digest;                                       // 4
  bool operator==(const ChunkHeader&) const = default;
};

// Names a chunk by the same file_id, offset and length as ChunkHeader, so an acknowledgement can
// be matched without repeating the digest.
struct ChunkAck {
  Bytes file_id;                                            // 1
  std::uint64_t offset = 0;                                 // 2
  std::uint32_t length = 0;                                 // 3
  std::uint64_t checkpoint_generation = 0;                  // 4
  bool operator==(const ChunkAck&) const = default;
};

struct FileCommit {
  Bytes file_id;                                            // 1
  std::uint64_t size = 0;                                   // 2
  Bytes final_digest;                                       // 3
  bool operator==(const FileCommit&) const = default;
};

struct FileResult {
  Bytes file_id;                                            // 1
  FileResultStatus status = FileResultStatus::unspecified;  // 2
  std::optional<ErrorDetail> error;                         // 3
  bool operator==(const FileResult&) const = default;
};

struct AuthChallenge {
  Bytes device_public_key;                                  // 1
  Bytes tls_certificate_digest;                             // 2
  Bytes local_nonce;                                        // 3
  Bytes peer_nonce;                                         // 4
  Bytes signature;                                          // 5
  bool operator==(const AuthChallenge&) const = default;
};

struct AuthDecision {
  AuthStatus status = AuthStatus::unspecified;              // 1
  std::optional<ErrorDetail> rejection;                     // 2
  bool operator==(const AuthDecision&) const = default;
};

struct ResumeQuery {
  Bytes transfer_session_id;                                // 1
  Bytes manifest_digest;                                    // 2
  Bytes sender_device_id;                                   // 3
  Bytes receiver_device_id;                                 // 4
  // decode_envelope_bounded may store fewer elements than the body held and reports the rest as a
  // count. Before validation, files.size() alone can thus fall short of the length that was sent.
  std::vector<ResumeFile> files;                            // 5
  bool operator==(const ResumeQuery&) const = default;
};

struct ResumeMap {
  Bytes transfer_session_id;                                // 1
  Bytes manifest_digest;                                    // 2
  std::vector<ResumeFileMap> files;                         // 3
  bool operator==(const ResumeMap&) const = default;
};

// Worked example for the bit layout below: entry 10 is bit 2 of byte 1, mask 0x04, and a plan for
// 10 entries needs 2 bytes.
struct ReceivePlan {
  Bytes manifest_digest;                                    // 1
  std::uint64_t entry_count = 0;                            // 2
  // Entry i is bit (i % 8) of byte i / 8, least significant bit first.
  Bytes skipped_entries;                                    // 3
  bool operator==(const ReceivePlan&) const = default;
};

struct RelayRegister {
  std::optional<std::string> join_code;                     // 1
  std::string display_name;                                 // 2
  std::string platform;                                     // 3
  std::vector<std::string> capabilities;                    // 4
  bool operator==(const RelayRegister&) const = default;
};

struct RelayRegisterAck {
  // Defaults to false, so an acknowledgement that was never filled in reads as a refusal.
  bool accepted = false;                                    // 1
  std::optional<ErrorDetail> error;                         // 2
  std::vector<RelayPeerInfo> peers;                         // 3
  bool operator==(const RelayRegisterAck&) const = default;
};

struct RelayPeerSync {
  std::vector<RelayPeerInfo> peers;                         // 1
  bool operator==(const RelayPeerSync&) const = default;
};

struct RelayTunnelRequest {
  Bytes target_device_id;                                   // 1
  bool operator==(const RelayTunnelRequest&) const = default;
};

struct RelayTunnelReady {
  Bytes token;                                              // 1
  Bytes peer_device_id;                                     // 2
  // Limited by kMaxRelayTunnelExpiryMs to 60,000, which is one minute.
  std::uint32_t expires_in_ms = 0;                          // 3
  std::string tunnel_id;                                    // 4
  bool operator==(const RelayTunnelReady&) const = default;
};

// Has the same fields and numbers as RelayTunnelReady but must remain a type of its own. Payload
// tells them apart by index, 21 and 22, and assigning a struct that occurred twice in the variant
// would not compile.
struct RelayTunnelOffer {
  Bytes token;                                              // 1
  Bytes peer_device_id;                                     // 2
  std::uint32_t expires_in_ms = 0;                          // 3
  std::string tunnel_id;                                    // 4
  bool operator==(const RelayTunnelOffer&) const = default;
};

struct RelayHeartbeat {
  std::int64_t timestamp_ms = 0;                            // 1
  bool operator==(const RelayHeartbeat&) const = default;
};

// The oneof payload. The alternative's index is its message type (oneof tag minus 9);
// index 0 (monostate) is "no payload".
using Payload = std::variant<std::monostate,
                             Hello,               // 1, tag 10
                             TransferOffer,       // 2
                             TransferDecision,    // 3
                             ManifestBegin,       // 4
                             ManifestEntry,       // 5
                             ManifestEnd,         // 6
                             ChunkHeader,         // 7
                             ChunkAck,            // 8
                             FileCommit,          // 9
                             FileResult,          // 10
                             ErrorDetail,         // 11
                             AuthChallenge,       // 12
                             AuthDecision,        // 13
                             ResumeQuery,         // 14
                             ResumeMap,           // 15
                             ReceivePlan,         // 16
                             RelayRegister,       // 17
                             RelayRegisterAck,    // 18
                             RelayPeerSync,       // 19
                             RelayTunnelRequest,  // 20
                             RelayTunnelReady,    // 21
                             RelayTunnelOffer,    // 22
                             RelayHeartbeat>;     // 23, tag 32

// Envelope.protocol_version defaults to 0, not to this, so an envelope built without make_envelope
// has to set it explicitly.
inline constexpr std::uint32_t kProtocolVersion = 1;

namespace detail {
// Declared only, so that the friend declaration below can name it; ValidatedMark itself offers no
// public way to set or read the mark.
struct ValidatedMarkAccess;
}

// Set on the envelope that decode_frame returns, so that advance_session_state does not
// validate a received envelope a second time; the first advance consumes it. Only a move
// carries it: a copy or an assignment from a copy starts unmarked. Never part of equality.
class ValidatedMark {
 public:
  ValidatedMark() = default;
  // Ignores its argument: a copy can be edited independently of the original, so it has to go
  // through validation again.
  ValidatedMark(const ValidatedMark&) noexcept {}
  // Clearing the source while taking its value keeps one decode from yielding two marked
  // envelopes.
  ValidatedMark(ValidatedMark&& other) noexcept : m_set(std::exchange(other.m_set, false)) {}
  ValidatedMark& operator=(const ValidatedMark&) noexcept {
    // Also drops a mark the target held before, because the contents it vouched for are being
    // replaced.
    m_set = false;
    return *this;
  }
  ValidatedMark& operator=(ValidatedMark&& other) noexcept {
    m_set = std::exchange(other.m_set, false);
    return *this;
  }
  // Envelope's defaulted comparison calls this. Returning true lets a decoded, marked envelope
  // equal one built by hand from the same fields.
  bool operator==(const ValidatedMark&) const noexcept { return true; }

 private:
  friend struct detail::ValidatedMarkAccess;
  // Mutable because advance_session_state takes a const Envelope& and still has to consume the
  // mark.
  mutable bool m_set = false;
};

struct Envelope {
  std::uint32_t protocol_version = 0;                       // 1
  Bytes message_id;                                         // 2
  Bytes session_id;                                         // 3
  // Repeats what the payload's index already says, and the two must agree; otherwise validation
  // fails with message_type_mismatch. Replacing the payload means updating this as well.
  MessageType message_type = MessageType::unspecified;      // 4
  std::optional<Bytes> in_reply_to;                         // 5
  Payload payload;                                          // 10..32
  ValidatedMark validated;                                  // not on the wire
  bool operator==(const Envelope&) const = default;
};

// The message type of the payload present (unspecified when there is none).
inline MessageType payload_type(const Payload& payload) {
  // A ChunkHeader has index 7 and so gives chunk_header. A variant left valueless by an exception
  // has index variant_npos, which turns into -1, an unlisted type.
  return static_cast<MessageType>(payload.index());
}

// The payload message's name ("Hello", ...), or "" for no payload or an unlisted type.
std::string_view message_type_name(MessageType type);

// Builds an envelope of version 1 whose message_type matches the payload.
template <class P>
Envelope make_envelope(Bytes message_id, Bytes session_id, P payload) {
  Envelope envelope;
  envelope.protocol_version = kProtocolVersion;
  envelope.message_id = std::move(message_id);
  envelope.session_id = std::move(session_id);
  // Has to precede the next step, which reads the variant's index; before this assignment the
  // index is 0 and the type would come out as unspecified. in_reply_to stays absent for the caller
  // to set.
  envelope.payload = std::move(payload);
  envelope.message_type = payload_type(envelope.payload);
  return envelope;
}

}  // namespace pelvane::protocol
