/*
 * Ties each message's members to their wire field numbers. The tables hold no logic: merge_message
 * looks up an incoming number in them, while message_size and write_message walk them in order,
 * and the member's C++ type selects the wire form. A member left out of its table is neither sent
 * nor filled in on receipt. Changing a number changes the wire format, whereas changing a name
 * string affects only traces.
 */
#pragma once
// The field table of every message of package pelvane.v1. Names appear in decoder traces.

#include "schema.hpp"

namespace pelvane::protocol::detail {

// Specialises Schema for one message, with the type's own spelling as its trace name. The variadic
// part lets the commas between fields through. Fields must be listed in ascending number, which
// merge_message asserts at compile time; encoding writes them in that order, while decoding
// accepts them in any order.
#define PELVANE_SCHEMA(Type, ...)                                   \
  template <>                                                       \
  struct Schema<Type> {                                             \
    static constexpr std::string_view name = #Type;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);    \
  }

// Plain numbers, flags, texts and byte strings are left off the wire when they hold zero, false or
// nothing. The decoder then leaves the member as constructed, so the receiver can't tell an absent
// field from one set to its default. Only an optional member keeps that difference.
PELVANE_SCHEMA(ErrorDetail,
               field(1, "code", &ErrorDetail::code),
               field(2, "message_key", &ErrorDetail::message_key),
               field(3, "retryable", &ErrorDetail::retryable),
               field(4, "related_message_id", &ErrorDetail::related_message_id),
               field(5, "file_id", &ErrorDetail::file_id),
               field(6, "range_offset", &ErrorDetail::range_offset),
               field(7, "range_length", &ErrorDetail::range_length));

PELVANE_SCHEMA(FileEntry,
               field(1, "file_id", &FileEntry::file_id),
               field(2, "relative_path", &FileEntry::relative_path),
               field(3, "size", &FileEntry::size),
               field(4, "modified_time_ms", &FileEntry::modified_time_ms),
               field(5, "type", &FileEntry::type),
               field(6, "unix_mode", &FileEntry::unix_mode),
               field(7, "content_hash", &FileEntry::content_hash));

// Trace entries are added from the inside out: a failure in start_offset records VerifiedRange
// with start_offset first, then ResumeFileMap with verified_ranges.
PELVANE_SCHEMA(VerifiedRange,
               field(1, "start_offset", &VerifiedRange::start_offset),
               field(2, "end_offset", &VerifiedRange::end_offset),
               field(3, "checkpoint_generation", &VerifiedRange::checkpoint_generation));

// Holds no nested list, so the generic reserve_lists, which does nothing, applies to it.
PELVANE_SCHEMA(ResumeFile,
               field(1, "file_id", &ResumeFile::file_id),
               field(2, "size", &ResumeFile::size),
               field(3, "modified_time_ms", &ResumeFile::modified_time_ms),
               field(4, "content_hash", &ResumeFile::content_hash));

// reserve_lists repeats the number 3 of verified_ranges as a literal to count the records before
// decoding. Change both together, or the count finds no ranges and the list grows by reallocation.
PELVANE_SCHEMA(ResumeFileMap,
               field(1, "file_id", &ResumeFileMap::file_id),
               field(2, "size", &ResumeFileMap::size),
               field(3, "verified_ranges", &ResumeFileMap::verified_ranges));

// In a bounded decode, peers beyond the list cap are still decoded into a scratch value, so a
// malformed surplus peer fails the whole frame.
PELVANE_SCHEMA(RelayPeerInfo,
               field(1, "device_id", &RelayPeerInfo::device_id),
               field(2, "display_name", &RelayPeerInfo::display_name),
               field(3, "platform", &RelayPeerInfo::platform),
               field(4, "capabilities", &RelayPeerInfo::capabilities));

// The cap on capability words is checked against each vector's own size, so capabilities and
// required_capabilities don't share one allowance.
PELVANE_SCHEMA(Hello,
               field(1, "device_id", &Hello::device_id),
               field(2, "display_name", &Hello::display_name),
               field(3, "capabilities", &Hello::capabilities),
               field(4, "nonce", &Hello::nonce),
               field(5, "minimum_protocol_version", &Hello::minimum_protocol_version),
               field(6, "maximum_protocol_version", &Hello::maximum_protocol_version),
               field(7, "required_capabilities", &Hello::required_capabilities),
               field(8, "listen_port", &Hello::listen_port));

// If a number, flag or text occurs twice on the wire, the last value stands, because decode_value
// assigns over the earlier one.
PELVANE_SCHEMA(TransferOffer,
               field(1, "manifest_digest", &TransferOffer::manifest_digest),
               field(2, "file_count", &TransferOffer::file_count),
               field(3, "total_size", &TransferOffer::total_size),
               field(4, "primary_file_name", &TransferOffer::primary_file_name),
               field(5, "is_text", &TransferOffer::is_text),
               field(6, "text_preview", &TransferOffer::text_preview),
               field(7, "is_clipboard", &TransferOffer::is_clipboard),
               field(8, "send_type", &TransferOffer::send_type));

PELVANE_SCHEMA(TransferDecision,
               field(1, "status", &TransferDecision::status),
               field(2, "conflict_policy", &TransferDecision::conflict_policy),
               field(3, "rejection", &TransferDecision::rejection));

PELVANE_SCHEMA(ManifestBegin,
               field(1, "manifest_digest", &ManifestBegin::manifest_digest),
               field(2, "entry_count", &ManifestBegin::entry_count));

PELVANE_SCHEMA(ManifestEntry, field(1, "entry", &ManifestEntry::entry));

// Uses the same numbers and names as ManifestBegin, so the body doesn't reveal which of the two it
// is; the payload tag in the Envelope does.
PELVANE_SCHEMA(ManifestEnd,
               field(1, "manifest_digest", &ManifestEnd::manifest_digest),
               field(2, "entry_count", &ManifestEnd::entry_count));

// Field numbers up to 15 need a one-byte key. An offset of 65536 thus takes four bytes: one for
// the key and three for the varint, which carries seven bits per byte.
PELVANE_SCHEMA(ChunkHeader,
               field(1, "file_id", &ChunkHeader::file_id),
               field(2, "offset", &ChunkHeader::offset),
               field(3, "length", &ChunkHeader::length),
               field(4, "chunk_digest", &ChunkHeader::chunk_digest));

PELVANE_SCHEMA(ChunkAck,
               field(1, "file_id", &ChunkAck::file_id),
               field(2, "offset", &ChunkAck::offset),
               field(3, "length", &ChunkAck::length),
               field(4, "checkpoint_generation", &ChunkAck::checkpoint_generation));

PELVANE_SCHEMA(FileCommit,
               field(1, "file_id", &FileCommit::file_id),
               field(2, "size", &FileCommit::size),
               field(3, "final_digest", &FileCommit::final_digest));

PELVANE_SCHEMA(FileResult,
               field(1, "file_id", &FileResult::file_id),
               field(2, "status", &FileResult::status),
               field(3, "error", &FileResult::error));

PELVANE_SCHEMA(AuthChallenge,
               field(1, "device_public_key", &AuthChallenge::device_public_key),
               field(2, "tls_certificate_digest", &AuthChallenge::tls_certificate_digest),
               field(3, "local_nonce", &AuthChallenge::local_nonce),
               field(4, "peer_nonce", &AuthChallenge::peer_nonce),
               field(5, "signature", &AuthChallenge::signature));

PELVANE_SCHEMA(AuthDecision,
               field(1, "status", &AuthDecision::status),
               field(2, "rejection", &AuthDecision::rejection));

// start_payload_chain repeats the number 5 of files as kFilesField, to count the file records
// before any is stored. If the two differed, the entry limit would be checked against the wrong
// field.
PELVANE_SCHEMA(ResumeQuery,
               field(1, "transfer_session_id", &ResumeQuery::transfer_session_id),
               field(2, "manifest_digest", &ResumeQuery::manifest_digest),
               field(3, "sender_device_id", &ResumeQuery::sender_device_id),
               field(4, "receiver_device_id", &ResumeQuery::receiver_device_id),
               field(5, "files", &ResumeQuery::files));

// Here files has number 3, which kFilesField must match for this type too.
PELVANE_SCHEMA(ResumeMap,
               field(1, "transfer_session_id", &ResumeMap::transfer_session_id),
               field(2, "manifest_digest", &ResumeMap::manifest_digest),
               field(3, "files", &ResumeMap::files));

PELVANE_SCHEMA(ReceivePlan,
               field(1, "manifest_digest", &ReceivePlan::manifest_digest),
               field(2, "entry_count", &ReceivePlan::entry_count),
               field(3, "skipped_entries", &ReceivePlan::skipped_entries));

PELVANE_SCHEMA(RelayRegister,
               field(1, "join_code", &RelayRegister::join_code),
               field(2, "display_name", &RelayRegister::display_name),
               field(3, "platform", &RelayRegister::platform),
               field(4, "capabilities", &RelayRegister::capabilities));

PELVANE_SCHEMA(RelayRegisterAck,
               field(1, "accepted", &RelayRegisterAck::accepted),
               field(2, "error", &RelayRegisterAck::error),
               field(3, "peers", &RelayRegisterAck::peers));

// The cap on peers goes by element type and not by field number, so it covers this list at 1 and
// the one in RelayRegisterAck at 3 alike.
PELVANE_SCHEMA(RelayPeerSync, field(1, "peers", &RelayPeerSync::peers));

PELVANE_SCHEMA(RelayTunnelRequest, field(1, "target_device_id", &RelayTunnelRequest::target_device_id));

PELVANE_SCHEMA(RelayTunnelReady,
               field(1, "token", &RelayTunnelReady::token),
               field(2, "peer_device_id", &RelayTunnelReady::peer_device_id),
               field(3, "expires_in_ms", &RelayTunnelReady::expires_in_ms),
               field(4, "tunnel_id", &RelayTunnelReady::tunnel_id));

PELVANE_SCHEMA(RelayTunnelOffer,
               field(1, "token", &RelayTunnelOffer::token),
               field(2, "peer_device_id", &RelayTunnelOffer::peer_device_id),
               field(3, "expires_in_ms", &RelayTunnelOffer::expires_in_ms),
               field(4, "tunnel_id", &RelayTunnelOffer::tunnel_id));

// A timestamp of 300 encodes as 08 AC 02. With zero the field is omitted and the body is empty,
// yet write_field still writes the payload's key and a zero length, so the receiver sees this
// message and not a missing payload.
PELVANE_SCHEMA(RelayHeartbeat, field(1, "timestamp_ms", &RelayHeartbeat::timestamp_ms));

// Members of the oneof payload are identified by tag alone (10..32).
PELVANE_SCHEMA(Envelope,
               field(1, "protocol_version", &Envelope::protocol_version),
               field(2, "message_id", &Envelope::message_id),
               field(3, "session_id", &Envelope::session_id),
               field(4, "message_type", &Envelope::message_type),
               field(5, "in_reply_to", &Envelope::in_reply_to),
               field(kFirstPayloadTag, "payload", &Envelope::payload));

#undef PELVANE_SCHEMA

}  // namespace pelvane::protocol::detail
