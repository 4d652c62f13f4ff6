/*
 * Checks an envelope field by field and reports the first broken rule as a ProtocolError.
 * validate_decoded tests the envelope's own fields, makes sure that the message type agrees with
 * the payload held, and passes the payload to the `check` overload for its type, which shares
 * helpers for errors, capabilities, peers and file lists. validate_envelope takes the same path
 * with no unstored files. The order of the tests matters: it decides which error is reported, and
 * some tests rely on earlier ones, such as id comparison on the length check.
 */
#include "pelvane/protocol/validation.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "pelvane/base/utf8.hpp"
#include "pelvane/protocol/keyed_hash.hpp"
#include "text_rules.hpp"
#include "validation_internal.hpp"
#include "wire.hpp"

namespace pelvane::protocol {

namespace {

// Reason texts.
constexpr std::string_view kInvalidLength = "has an invalid byte length";
constexpr std::string_view kEmpty = "must not be empty";
constexpr std::string_view kTooLong = "exceeds its byte-length limit";
constexpr std::string_view kUnspecified = "must be specified";
constexpr std::string_view kUnknownEnum = "contains an unknown enum value";
constexpr std::string_view kZero = "must not be zero";
constexpr std::string_view kRequired = "is required";
constexpr std::string_view kEntryLimit = "exceeds the manifest entry limit";
constexpr std::string_view kPayloadLimit = "exceeds the transfer payload limit";
constexpr std::string_view kChunkRange = "must be within 1..=MAX_CHUNK_LEN";
constexpr std::string_view kExpiryRange = "must be within 1..=MAX_RELAY_TUNNEL_EXPIRY_MS";
constexpr std::string_view kRangePair = "offset and length must be supplied together";
constexpr std::string_view kTooMany = "contains too many entries";
constexpr std::string_view kBadCapability = "contains an empty or oversized capability";
constexpr std::string_view kBadPlatform = "exceeds platform length limit or contains NUL";
constexpr std::string_view kDuplicateFiles = "contains duplicate file identifiers";
constexpr std::string_view kDuplicateDevices = "contains duplicate device identifiers";
constexpr std::string_view kTooManyPeers = "exceeds the maximum relay peer count";
constexpr std::string_view kTooManyRanges = "contains too many ranges";
constexpr std::string_view kBadRange = "contains an empty or out-of-bounds range";
constexpr std::string_view kUnsortedRanges = "ranges must be sorted, disjoint, and non-adjacent";
constexpr std::string_view kBitmapLength = "length does not match entry_count";
constexpr std::string_view kBitmapExtraBits = "sets bits beyond entry_count";
constexpr std::string_view kNotAlphanumeric = "must be ASCII alphanumeric";
constexpr std::string_view kUnsafeName = "must be a safe file name";
constexpr std::string_view kBadPreview = "must be a short single-line text summary";
// The text spells out the size, so it has to change together with kTextLimit. The same holds for
// kClipboardSize and kClipboardImageLimit.
constexpr std::string_view kTextShape = "text must contain one file of at most 1 MiB";
constexpr std::string_view kClipboardShape = "clipboard offer must contain one non-empty file";
constexpr std::string_view kClipboardSize = "clipboard image exceeds 32 MiB limit";
constexpr std::string_view kClipboardPng = "clipboard image file name must end with .png";
constexpr std::string_view kSendType = "send_type disagrees with is_text/is_clipboard flags";
constexpr std::string_view kRejectionRequired = "is required for a rejected offer";
constexpr std::string_view kFileErrorRequired = "is required for a failed file result";
constexpr std::string_view kAuthRejectionRequired = "is required for a rejected or blocked peer";
constexpr std::string_view kRegisterErrorRequired = "is required when registration is rejected";
constexpr std::string_view kRegisterErrorAbsent = "must be absent when registration is accepted";
constexpr std::string_view kRegisterPeersEmpty = "must be empty when registration is rejected";
// Decoded text is always UTF-8; this refuses locally built envelopes that the peer could not decode.
constexpr std::string_view kNotUtf8 = "must be valid UTF-8";

constexpr std::size_t kIdLength = 16;
// In bytes, and used for device ids, digests, nonces and tunnel tokens as well as for keys.
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSignatureLength = 64;

// nullopt when the rule set passes.
using Check = std::optional<ProtocolError>;

Check bad(std::string_view path, std::string_view reason) { return invalid_field(path, reason); }

// Enum fields may hold numbers outside their enumerators, so the range checks compare the plain
// number.
template <class E>
std::int32_t raw(E value) {
  return static_cast<std::int32_t>(value);
}

bool in_chunk_range(std::uint64_t length) { return length >= 1 && length <= kMaxChunkLen; }

std::string_view key_of(ByteView bytes) { return as_text(bytes); }

// Identifiers seen so far in one list: open addressing over their list positions, at most
// four fifths full. The keyed hash keeps a peer from choosing ids whose probes run long.
class SeenIds {
 public:
  // A quarter more slots than ids keeps the table small beside a resume list.
  explicit SeenIds(std::size_t count) : m_slots(count + count / 4 + 8) {}

  // Adds the id at `index`; id_at(i) is the id at position i of the list. False when an id
  // at an earlier position equals it. Every id of one list has the same length here (the
  // callers check the length first).
  template <class IdAt>
  bool insert(std::size_t index, IdAt&& id_at) {
    const std::string_view id = id_at(index);
    const std::size_t slots = m_slots.size();
    // Widened to 128 bits so that the multiplication by the slot count cannot overflow.
    const auto hash = static_cast<unsigned __int128>(PeerBytesHash{}(id));
    // The upper 64 bits of hash * slots give a start slot in 0..slots-1 without a division: a hash
    // of 2^63 with 10 slots starts at 5. The probe then moves on by one and wraps to 0. It ends
    // because there are more slots than ids, for example 133 slots for 100 ids, so an empty one is
    // always met.
    for (auto slot = static_cast<std::size_t>((hash * slots) >> 64);; slot = slot + 1 == slots ? 0 : slot + 1) {
      if (m_slots[slot] == 0) {
        m_slots[slot] = static_cast<std::uint32_t>(index + 1);
        return true;
      }
      // The table holds positions, not ids, so the earlier id is read again through id_at. The
      // list must therefore stay unchanged while the table is in use. A different id in the slot
      // is a mere collision and the probe goes on.
      if (id_at(m_slots[slot] - 1) == id) return false;
    }
  }

 private:
  std::vector<std::uint32_t> m_slots;  // position + 1; 0 is empty
};

// Sizes are checked for the whole list before the encoding of any word, so an oversized last word
// is reported ahead of malformed UTF-8 in the first. An empty list passes.
Check check_capabilities(const std::vector<std::string>& words, std::string_view path) {
  if (words.size() > kMaxCapabilities) return bad(path, kTooMany);
  for (const auto& word : words) {
    if (word.empty() || word.size() > kMaxCapabilityBytes) return bad(path, kBadCapability);
  }
  for (const auto& word : words) {
    if (!is_valid_utf8(word)) return bad(path, kNotUtf8);
  }
  return std::nullopt;
}

// An empty platform passes; callers check the encoding separately so that it gets its own reason.
bool bad_platform(const std::string& platform) {
  return platform.size() > kMaxPlatformBytes || platform.find('\0') != std::string::npos;
}

Check check_error_detail(const ErrorDetail& e) {
  // Negative codes are as unknown as codes above the list.
  if (raw(e.code) < 0 || raw(e.code) > raw(ErrorCode::relay_peer_offline)) return bad("error.code", kUnknownEnum);
  if (e.code == ErrorCode::unspecified) return bad("error.code", kUnspecified);
  if (e.message_key.empty()) return bad("error.message_key", kEmpty);
  if (e.message_key.size() > kMaxMessageKeyBytes) return bad("error.message_key", kTooLong);
  if (!is_valid_utf8(e.message_key)) return bad("error.message_key", kNotUtf8);
  // The optional ids may be absent, but when present they need the exact length. An empty id is
  // therefore not the same as no id.
  if (e.related_message_id && e.related_message_id->size() != kIdLength) {
    return bad("error.related_message_id", kInvalidLength);
  }
  if (e.file_id && e.file_id->size() != kIdLength) return bad("error.file_id", kInvalidLength);
  // Looks at the length only when both halves are there. A length without an offset falls through
  // to the pair rule below, which names the real fault.
  if (e.range_offset && e.range_length && !in_chunk_range(*e.range_length)) return bad("error.range_length", kChunkRange);
  if (e.range_offset.has_value() != e.range_length.has_value()) return bad("error.range", kRangePair);
  return std::nullopt;
}

// Also the shape check for a manifest entry's content. The unspecified type is tested before the
// numeric range so that it gets a reason of its own, and the hash is checked only when present.
Check check_file_entry(const FileEntry& e) {
  if (e.file_id.size() != kIdLength) return bad("file_entry.file_id", kInvalidLength);
  if (e.relative_path.empty()) return bad("file_entry.relative_path", kEmpty);
  if (e.relative_path.size() > kMaxRelativePathBytes) return bad("file_entry.relative_path", kTooLong);
  if (!is_valid_utf8(e.relative_path)) return bad("file_entry.relative_path", kNotUtf8);
  if (e.type == EntryType::unspecified) return bad("file_entry.type", kUnspecified);
  if (raw(e.type) < 0 || raw(e.type) > raw(EntryType::directory)) return bad("file_entry.type", kUnknownEnum);
  if (e.content_hash && e.content_hash->size() != kKeyLength) return bad("file_entry.content_hash", kInvalidLength);
  return std::nullopt;
}

Check check_relay_peers(const std::vector<RelayPeerInfo>& peers, std::string_view list_path) {
  // The limit comes before the table is built, so an overlong list cannot make it allocate in
  // proportion.
  if (peers.size() > kMaxRelayPeers) return bad(list_path, kTooManyPeers);
  SeenIds seen(peers.size());
  auto device_id_at = [&](std::size_t i) { return key_of(peers[i].device_id); };
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const RelayPeerInfo& peer = peers[i];
    if (peer.device_id.size() != kKeyLength) return bad("relay_peer_info.device_id", kInvalidLength);
    if (peer.display_name.empty()) return bad("relay_peer_info.display_name", kEmpty);
    if (peer.display_name.size() > kMaxDisplayNameBytes) return bad("relay_peer_info.display_name", kTooLong);
    if (!is_valid_utf8(peer.display_name)) return bad("relay_peer_info.display_name", kNotUtf8);
    if (bad_platform(peer.platform)) return bad("relay_peer_info.platform", kBadPlatform);
    if (!is_valid_utf8(peer.platform)) return bad("relay_peer_info.platform", kNotUtf8);
    if (auto failure = check_capabilities(peer.capabilities, "relay_peer_info.capabilities")) return failure;
    // Comes after the length check of this row, so all ids in the table are of equal length.
    // Faults of the list itself are reported under list_path, while faults of a row use the
    // relay_peer_info paths whichever message carried it.
    if (!seen.insert(i, device_id_at)) return bad(list_path, kDuplicateDevices);
  }
  return std::nullopt;
}

Check check(const Hello& m) {
  if (m.device_id.size() != kKeyLength) return bad("hello.device_id", kInvalidLength);
  if (m.display_name.empty()) return bad("hello.display_name", kEmpty);
  if (m.display_name.size() > kMaxDisplayNameBytes) return bad("hello.display_name", kTooLong);
  if (!is_valid_utf8(m.display_name)) return bad("hello.display_name", kNotUtf8);
  if (m.nonce.size() != kKeyLength) return bad("hello.nonce", kInvalidLength);
  if (m.minimum_protocol_version > kProtocolVersion || m.maximum_protocol_version == 0) {
    // A version clash has its own error kind, which carries the peer's maximum and the version
    // spoken here instead of a field path.
    return ProtocolError{error::IncompatibleVersion{m.maximum_protocol_version, kProtocolVersion}};
  }
  if (auto failure = check_capabilities(m.capabilities, "hello.capabilities")) return failure;
  return check_capabilities(m.required_capabilities, "hello.required_capabilities");
}

bool ends_with_png(std::string_view name) {
  // Keeps the subtraction below from wrapping around for short names.
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  // Folds ASCII letters without consulting the locale, so "a.PNG" and "a.png" both pass.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'p' && lower(tail[2]) == 'n' && lower(tail[3]) == 'g';
}

// Type 4 accepts is_text because a clipboard offer may hold text, whereas type 3 refuses
// is_clipboard. With both flags set, 4 agrees and 3 disagrees. Numbers outside 0..4 never
// disagree, so an unknown type does not make an offer invalid.
bool send_type_disagrees(std::uint32_t send_type, bool is_text, bool is_clipboard) {
  switch (send_type) {
    case 0:  // media
    case 1:  // files
    case 2:  // folder
      return is_text || is_clipboard;
    case 3:  // text
      return !is_text || is_clipboard;
    case 4:  // clipboard
      return !is_clipboard;
    default:
      return false;
  }
}

Check check(const TransferOffer& m) {
  if (m.manifest_digest.size() != kKeyLength) return bad("transfer_offer.manifest_digest", kInvalidLength);
  if (m.file_count > kManifestEntryLimit) return bad("transfer_offer.file_count", kEntryLimit);
  if (m.file_count == 0) return bad("transfer_offer.file_count", kZero);
  if (m.total_size > kTransferPayloadLimit) return bad("transfer_offer.total_size", kPayloadLimit);
  // Text means exactly one file of 1 to kTextLimit bytes, so an empty text cannot be offered.
  if (m.is_text && !(m.file_count == 1 && m.total_size >= 1 && m.total_size <= kTextLimit)) {
    return bad("transfer_offer.is_text", kTextShape);
  }
  // A preview is allowed only beside is_text. A preview on another kind of offer and a malformed
  // preview are reported with the same reason.
  if (m.text_preview && (!m.is_text || !detail::is_valid_text_preview(*m.text_preview))) {
    return bad("transfer_offer.text_preview", kBadPreview);
  }
  if (m.primary_file_name.empty()) return bad("transfer_offer.primary_file_name", kEmpty);
  if (m.primary_file_name.size() > kMaxFileNameBytes) return bad("transfer_offer.primary_file_name", kTooLong);
  // Must follow the empty check, since is_safe_file_name accepts an empty name. It also refuses
  // malformed UTF-8, which is why this field has no separate encoding test.
  if (!detail::is_safe_file_name(m.primary_file_name)) return bad("transfer_offer.primary_file_name", kUnsafeName);
  if (m.is_clipboard && !(m.file_count == 1 && m.total_size > 0)) return bad("transfer_offer.is_clipboard", kClipboardShape);
  // A clipboard offer without is_text is treated as an image and needs the image limit and a .png
  // name. Clipboard text has already been bounded by the text rule above.
  if (m.is_clipboard && !m.is_text) {
    if (m.total_size > kClipboardImageLimit) return bad("transfer_offer.is_clipboard", kClipboardSize);
    if (!ends_with_png(m.primary_file_name)) return bad("transfer_offer.primary_file_name", kClipboardPng);
  }
  if (m.send_type && send_type_disagrees(*m.send_type, m.is_text, m.is_clipboard)) {
    return bad("transfer_offer.send_type", kSendType);
  }
  return std::nullopt;
}

Check check(const TransferDecision& m) {
  if (m.status == DecisionStatus::unspecified) return bad("transfer_decision.status", kUnspecified);
  // advance_session_state treats whatever is not accepted as a rejection, so letting a further
  // status through here would make it drop the offer.
  if (m.status != DecisionStatus::accepted && m.status != DecisionStatus::rejected) {
    return bad("transfer_decision.status", kUnknownEnum);
  }
  // The policy is required for a rejected offer as well, because this test does not look at the
  // status.
  if (m.conflict_policy == WireConflictPolicy::unspecified) return bad("transfer_decision.conflict_policy", kUnspecified);
  if (raw(m.conflict_policy) < 1 || raw(m.conflict_policy) > raw(WireConflictPolicy::skip)) {
    return bad("transfer_decision.conflict_policy", kUnknownEnum);
  }
  // A rejected offer needs an error detail. An accepted one may carry it too, and then the detail
  // has to pass the same rules.
  if (m.status == DecisionStatus::rejected && !m.rejection) return bad("transfer_decision.rejection", kRejectionRequired);
  if (m.rejection) return check_error_detail(*m.rejection);
  return std::nullopt;
}

// Judges the message by itself, so a count of zero passes here. Whether digest and count fit the
// offer is decided in advance_session_state, which knows the offer.
Check check(const ManifestBegin& m) {
  if (m.manifest_digest.size() != kKeyLength) return bad("manifest_begin.manifest_digest", kInvalidLength);
  if (m.entry_count > kManifestEntryLimit) return bad("manifest_begin.entry_count", kEntryLimit);
  return std::nullopt;
}

Check check(const ManifestEnd& m) {
  if (m.manifest_digest.size() != kKeyLength) return bad("manifest_end.manifest_digest", kInvalidLength);
  if (m.entry_count > kManifestEntryLimit) return bad("manifest_end.entry_count", kEntryLimit);
  return std::nullopt;
}

Check check(const ManifestEntry& m) {
  if (!m.entry) return bad("manifest_entry.entry", kRequired);
  return check_file_entry(*m.entry);
}

Check check(const ChunkHeader& m) {
  if (m.file_id.size() != kIdLength) return bad("chunk_header.file_id", kInvalidLength);
  // Zero is out of range, so a chunk always carries at least one byte.
  if (!in_chunk_range(m.length)) return bad("chunk_header.length", kChunkRange);
  if (m.chunk_digest.size() != kKeyLength) return bad("chunk_header.chunk_digest", kInvalidLength);
  return std::nullopt;
}

Check check(const ChunkAck& m) {
  if (m.file_id.size() != kIdLength) return bad("chunk_ack.file_id", kInvalidLength);
  if (!in_chunk_range(m.length)) return bad("chunk_ack.length", kChunkRange);
  return std::nullopt;
}

Check check(const FileCommit& m) {
  if (m.file_id.size() != kIdLength) return bad("file_commit.file_id", kInvalidLength);
  if (m.final_digest.size() != kKeyLength) return bad("file_commit.final_digest", kInvalidLength);
  return std::nullopt;
}

Check check(const FileResult& m) {
  if (m.file_id.size() != kIdLength) return bad("file_result.file_id", kInvalidLength);
  if (m.status == FileResultStatus::unspecified) return bad("file_result.status", kUnspecified);
  if (raw(m.status) < 0 || raw(m.status) > raw(FileResultStatus::verified)) return bad("file_result.status", kUnknownEnum);
  // Failed and rejected results must explain themselves. For the other statuses the error is
  // optional, but it is checked whenever it is there.
  bool failed = m.status == FileResultStatus::failed || m.status == FileResultStatus::rejected;
  if (failed && !m.error) return bad("file_result.error", kFileErrorRequired);
  if (m.error) return check_error_detail(*m.error);
  return std::nullopt;
}

Check check(const ErrorDetail& m) { return check_error_detail(m); }

Check check(const AuthChallenge& m) {
  if (m.device_public_key.size() != kKeyLength) return bad("auth_challenge.device_public_key", kInvalidLength);
  if (m.tls_certificate_digest.size() != kKeyLength) return bad("auth_challenge.tls_certificate_digest", kInvalidLength);
  if (m.local_nonce.size() != kKeyLength) return bad("auth_challenge.local_nonce", kInvalidLength);
  if (m.peer_nonce.size() != kKeyLength) return bad("auth_challenge.peer_nonce", kInvalidLength);
  if (m.signature.size() != kSignatureLength) return bad("auth_challenge.signature", kInvalidLength);
  return std::nullopt;
}

Check check(const AuthDecision& m) {
  // True for the two refusing statuses alone, so an unspecified or unknown status is not reported
  // as a missing rejection but reaches its own test below.
  bool refused = m.status == AuthStatus::rejected || m.status == AuthStatus::blocked;
  if (refused && !m.rejection) return bad("auth_decision.rejection", kAuthRejectionRequired);
  if (m.status == AuthStatus::unspecified) return bad("auth_decision.status", kUnspecified);
  if (raw(m.status) < 1 || raw(m.status) > raw(AuthStatus::blocked)) return bad("auth_decision.status", kUnknownEnum);
  if (m.rejection) return check_error_detail(*m.rejection);
  return std::nullopt;
}

// Rules that need nothing but the file itself. They are kept apart from the duplicate check so
// that breaks_own_rules can apply them to a single file.
Check check_own(const ResumeFile& file) {
  if (file.file_id.size() != kIdLength) return bad("resume_file.file_id", kInvalidLength);
  if (file.content_hash && file.content_hash->size() != kKeyLength) return bad("resume_file.content_hash", kInvalidLength);
  return std::nullopt;
}

Check check_own(const ResumeFileMap& file) {
  if (file.file_id.size() != kIdLength) return bad("resume_file_map.file_id", kInvalidLength);
  if (file.verified_ranges.size() > kMaxVerifiedRanges) return bad("resume_file_map.verified_ranges", kTooManyRanges);
  const VerifiedRange* previous = nullptr;
  // Has to iterate by reference: `previous` points at the element, and with a copy it would point
  // at a variable that is gone in the next round.
  for (const auto& range : file.verified_ranges) {
    // The end is exclusive. In a file of 100 bytes 0..100 covers everything and 100..100 is empty
    // and refused, so a file of size 0 cannot list any range.
    if (range.start_offset >= range.end_offset || range.end_offset > file.size) {
      return bad("resume_file_map.verified_ranges", kBadRange);
    }
    // Equality is refused too, so touching ranges have to be merged: 0..100 followed by 100..200
    // fails and must be sent as 0..200, while 0..100 followed by 101..200 passes. This gives each
    // set of verified bytes a single valid form.
    if (previous && range.start_offset <= previous->end_offset) {
      return bad("resume_file_map.verified_ranges", kUnsortedRanges);
    }
    previous = &range;
  }
  return std::nullopt;
}

// Rows run file by file: a file's own rules, then whether its id repeats an earlier one.
// `count` is the list's length on the wire, which may exceed what the decoder stored.
template <class File>
Check check_files(const std::vector<File>& files, std::uint64_t count, std::string_view list_path) {
  // Uses the length on the wire, so a list that is too long is refused even if the rows that were
  // stored look fine.
  if (count > kManifestEntryLimit) return bad(list_path, kEntryLimit);
  SeenIds seen(files.size());
  auto file_id_at = [&](std::size_t i) { return key_of(files[i].file_id); };
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Runs before the insert because it guarantees the id length on which the comparison in
    // SeenIds relies. For a row with both faults, its own fault is therefore reported and not the
    // duplicate.
    if (auto failure = check_own(files[i])) return failure;
    if (!seen.insert(i, file_id_at)) return bad(list_path, kDuplicateFiles);
  }
  return std::nullopt;
}

Check check(const ResumeQuery& m, std::uint64_t unstored_files) {
  if (m.transfer_session_id.size() != kIdLength) return bad("resume_query.transfer_session_id", kInvalidLength);
  if (m.manifest_digest.size() != kKeyLength) return bad("resume_query.manifest_digest", kInvalidLength);
  if (m.sender_device_id.size() != kKeyLength) return bad("resume_query.sender_device_id", kInvalidLength);
  if (m.receiver_device_id.size() != kKeyLength) return bad("resume_query.receiver_device_id", kInvalidLength);
  // Adding the rows that were not stored restores the list's length on the wire, to which the
  // entry limit applies.
  return check_files(m.files, m.files.size() + unstored_files, "resume_query.files");
}

Check check(const ResumeMap& m, std::uint64_t unstored_files) {
  if (m.transfer_session_id.size() != kIdLength) return bad("resume_map.transfer_session_id", kInvalidLength);
  if (m.manifest_digest.size() != kKeyLength) return bad("resume_map.manifest_digest", kInvalidLength);
  return check_files(m.files, m.files.size() + unstored_files, "resume_map.files");
}

Check check(const ReceivePlan& m) {
  if (m.manifest_digest.size() != kKeyLength) return bad("receive_plan.manifest_digest", kInvalidLength);
  // Has to precede the bitmap test, so that the rounding there works on a bounded count.
  if (m.entry_count > kManifestEntryLimit) return bad("receive_plan.entry_count", kEntryLimit);
  // One bit for each entry, rounded up to whole bytes: 10 entries need (10 + 7) / 8 = 2 bytes, and
  // no entries need an empty bitmap.
  if (m.skipped_entries.size() != (m.entry_count + 7) / 8) return bad("receive_plan.skipped_entries", kBitmapLength);
  auto used_bits = static_cast<unsigned>(m.entry_count % 8);
  // Entries fill the last byte from its lowest bit. With 10 entries two bits are in use, so 0x03
  // passes and 0x04 fails. A nonzero remainder means at least one entry, and the length test above
  // then guarantees that back() exists. For a multiple of 8 no bits are left over.
  if (used_bits != 0 && (m.skipped_entries.back() >> used_bits) != 0) {
    return bad("receive_plan.skipped_entries", kBitmapExtraBits);
  }
  return std::nullopt;
}

Check check(const RelayRegister& m) {
  // No join code at all is valid, but an empty one is not, so a sender without a code must leave
  // the field out.
  if (m.join_code && m.join_code->empty()) return bad("relay_register.join_code", kEmpty);
  if (m.join_code && m.join_code->size() > kMaxJoinCodeBytes) return bad("relay_register.join_code", kTooLong);
  if (m.join_code && !is_valid_utf8(*m.join_code)) return bad("relay_register.join_code", kNotUtf8);
  if (m.display_name.empty()) return bad("relay_register.display_name", kEmpty);
  if (m.display_name.size() > kMaxDisplayNameBytes) return bad("relay_register.display_name", kTooLong);
  if (!is_valid_utf8(m.display_name)) return bad("relay_register.display_name", kNotUtf8);
  if (bad_platform(m.platform)) return bad("relay_register.platform", kBadPlatform);
  if (!is_valid_utf8(m.platform)) return bad("relay_register.platform", kNotUtf8);
  return check_capabilities(m.capabilities, "relay_register.capabilities");
}

// The two outcomes exclude each other: an accepted registration carries peers, possibly none, and
// no error, while a refused one carries an error and no peers. Thus `accepted` alone tells the
// reader which field to use.
Check check(const RelayRegisterAck& m) {
  if (m.accepted) {
    if (m.error) return bad("relay_register_ack.error", kRegisterErrorAbsent);
    return check_relay_peers(m.peers, "relay_register_ack.peers");
  }
  if (!m.error) return bad("relay_register_ack.error", kRegisterErrorRequired);
  if (!m.peers.empty()) return bad("relay_register_ack.peers", kRegisterPeersEmpty);
  return check_error_detail(*m.error);
}

Check check(const RelayPeerSync& m) { return check_relay_peers(m.peers, "relay_peer_sync.peers"); }

Check check(const RelayTunnelRequest& m) {
  if (m.target_device_id.size() != kKeyLength) return bad("relay_tunnel_request.target_device_id", kInvalidLength);
  return std::nullopt;
}

// Offer and ready messages have the same fields under the same rules and differ in the paths
// reported, so check_tunnel takes the paths as an argument.
struct TunnelPaths {
  std::string_view token, peer_device_id, expires_in_ms, tunnel_id;
};
constexpr TunnelPaths kOfferPaths{"relay_tunnel_offer.token", "relay_tunnel_offer.peer_device_id",
                                  "relay_tunnel_offer.expires_in_ms", "relay_tunnel_offer.tunnel_id"};
constexpr TunnelPaths kReadyPaths{"relay_tunnel_ready.token", "relay_tunnel_ready.peer_device_id",
                                  "relay_tunnel_ready.expires_in_ms", "relay_tunnel_ready.tunnel_id"};

template <class M>
Check check_tunnel(const M& m, const TunnelPaths& paths) {
  if (m.token.size() != kKeyLength) return bad(paths.token, kInvalidLength);
  if (m.peer_device_id.size() != kKeyLength) return bad(paths.peer_device_id, kInvalidLength);
  // Zero is refused, so a tunnel cannot be announced as already expired.
  if (m.expires_in_ms < 1 || m.expires_in_ms > kMaxRelayTunnelExpiryMs) return bad(paths.expires_in_ms, kExpiryRange);
  if (m.tunnel_id.empty()) return bad(paths.tunnel_id, kEmpty);
  if (m.tunnel_id.size() > kMaxTunnelIdBytes) return bad(paths.tunnel_id, kTooLong);
  // Plain ASCII ranges, independent of the locale. Bytes above 0x7f fail here, which makes a
  // separate UTF-8 test unnecessary.
  for (char c : m.tunnel_id) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return bad(paths.tunnel_id, kNotAlphanumeric);
  }
  return std::nullopt;
}

Check check(const RelayTunnelReady& m) { return check_tunnel(m, kReadyPaths); }
Check check(const RelayTunnelOffer& m) { return check_tunnel(m, kOfferPaths); }
Check check(const RelayHeartbeat&) { return std::nullopt; }
// std::visit needs an overload for each alternative. validate_decoded returns the same error
// before it gets as far as the visit.
Check check(const std::monostate&) { return ProtocolError{error::MissingPayload{}}; }

}  // namespace

namespace detail {

// Answers for one file on its own and drops the error. Duplicate ids show up only when check_files
// sees the whole list.
bool breaks_own_rules(const ResumeFile& file) { return check_own(file).has_value(); }
bool breaks_own_rules(const ResumeFileMap& file) { return check_own(file).has_value(); }

Result<void, ProtocolError> validate_decoded(const Envelope& envelope, std::uint64_t unstored_files) {
  // The version comes first, so an envelope of another version is reported as such and not as a
  // field error.
  if (envelope.protocol_version != kProtocolVersion) {
    return fail(ProtocolError{error::IncompatibleVersion{envelope.protocol_version, kProtocolVersion}});
  }
  if (envelope.message_id.size() != kIdLength) return fail(invalid_field("envelope.message_id", kInvalidLength));
  if (envelope.session_id.size() != kIdLength) return fail(invalid_field("envelope.session_id", kInvalidLength));
  if (envelope.in_reply_to && envelope.in_reply_to->size() != kIdLength) {
    return fail(invalid_field("envelope.in_reply_to", kInvalidLength));
  }
  std::int32_t type = raw(envelope.message_type);
  // Zero and negative numbers are as unknown as those above the last type.
  if (type <= 0 || type > raw(MessageType::relay_heartbeat)) {
    return fail(ProtocolError{error::UnknownMessage{type}});
  }
  // An empty payload has index 0 and would otherwise be reported as a type mismatch.
  if (std::holds_alternative<std::monostate>(envelope.payload)) return fail(ProtocolError{error::MissingPayload{}});
  // Relies on each MessageType number being the position of its alternative in Payload, with the
  // empty state at 0. A new message therefore needs the same place in both, a `check` overload,
  // and a new upper bound above if it comes last.
  auto present = static_cast<std::int32_t>(envelope.payload.index());
  if (type != present) return fail(ProtocolError{error::MessageTypeMismatch{type, present}});
  Check failure = std::visit(
      [&](const auto& payload) -> Check {
        using P = std::decay_t<decltype(payload)>;
        // These two payloads hold a file list whose stored part may be shorter than the list on
        // the wire, so their overloads take the extra count.
        if constexpr (std::is_same_v<P, ResumeQuery> || std::is_same_v<P, ResumeMap>) {
          return check(payload, unstored_files);
        } else {
          return check(payload);
        }
      },
      envelope.payload);
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace detail

// An envelope passed in here counts as complete, so the entry limit is judged by the stored files
// alone.
Result<void, ProtocolError> validate_envelope(const Envelope& envelope) { return detail::validate_decoded(envelope, 0); }

}  // namespace pelvane::protocol
