// Our codec against protoc-generated code: the same values decode, the same bytes encode.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "pelvane/protocol/codec.hpp"
#include "tests/pelvane_v1.pb.h"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

namespace pb = ::pelvane::v1;

// protoc keeps bytes fields in std::string. Building from the iterator range keeps embedded zero
// bytes, which a C string conversion would cut off.
std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Converts by number and not by name, so values without an enumerator, such as 7 or -1, reach the
// protoc message unchanged.
template <class E>
int num(E value) {
  return static_cast<int>(value);
}

// Writes into a message the caller supplies, so the same code serves a top-level error payload and
// the errors nested in decisions and results.
void to_pb(const ErrorDetail& in, pb::ErrorDetail* out) {
  out->set_code(static_cast<pb::ErrorCode>(num(in.code)));
  out->set_message_key(in.message_key);
  out->set_retryable(in.retryable);
  // Calling a setter marks an optional field as present even when the value is empty or zero. The
  // condition is what keeps an absent field absent in the reference bytes.
  if (in.related_message_id) out->set_related_message_id(str(*in.related_message_id));
  if (in.file_id) out->set_file_id(str(*in.file_id));
  if (in.range_offset) out->set_range_offset(*in.range_offset);
  if (in.range_length) out->set_range_length(*in.range_length);
}

// Shared by the registration acknowledgement and the peer sync, which both carry a list of peers.
void to_pb(const RelayPeerInfo& in, pb::RelayPeerInfo* out) {
  out->set_device_id(str(in.device_id));
  out->set_display_name(in.display_name);
  out->set_platform(in.platform);
  for (const auto& c : in.capabilities) out->add_capabilities(c);
}

void fill(const Hello& in, pb::Hello* out) {
  out->set_device_id(str(in.device_id));
  out->set_display_name(in.display_name);
  // Repeated fields are copied in order, since the later comparison is byte for byte and a
  // different order would fail it.
  for (const auto& c : in.capabilities) out->add_capabilities(c);
  out->set_nonce(str(in.nonce));
  out->set_minimum_protocol_version(in.minimum_protocol_version);
  out->set_maximum_protocol_version(in.maximum_protocol_version);
  for (const auto& c : in.required_capabilities) out->add_required_capabilities(c);
  if (in.listen_port) out->set_listen_port(*in.listen_port);
}

void fill(const TransferOffer& in, pb::TransferOffer* out) {
  out->set_manifest_digest(str(in.manifest_digest));
  out->set_file_count(in.file_count);
  out->set_total_size(in.total_size);
  out->set_primary_file_name(in.primary_file_name);
  out->set_is_text(in.is_text);
  if (in.text_preview) out->set_text_preview(*in.text_preview);
  out->set_is_clipboard(in.is_clipboard);
  // Tests whether the optional holds a value, not whether that value is nonzero, so a send_type of
  // 0 is still set.
  if (in.send_type) out->set_send_type(*in.send_type);
}

void fill(const TransferDecision& in, pb::TransferDecision* out) {
  out->set_status(static_cast<pb::DecisionStatus>(num(in.status)));
  out->set_conflict_policy(static_cast<pb::ConflictPolicy>(num(in.conflict_policy)));
  // mutable_rejection() creates the nested message as a side effect. Called without the check, it
  // would add an empty rejection record that our encoder does not write.
  if (in.rejection) to_pb(*in.rejection, out->mutable_rejection());
}

// One template serves both ManifestBegin and ManifestEnd, which carry the same digest and count
// but are unrelated types on either side.
template <class M, class P>
void fill_manifest_bound(const M& in, P* out) {
  out->set_manifest_digest(str(in.manifest_digest));
  out->set_entry_count(in.entry_count);
}

void fill(const ManifestEntry& in, pb::ManifestEntry* out) {
  // Returns before mutable_entry() so that an absent entry stays absent. The surrounding payload
  // already exists, because the caller created it to pass it in.
  if (!in.entry) return;
  // This call alone makes the entry present, so an entry whose fields all have default values
  // still appears in the output as an empty record.
  auto* e = out->mutable_entry();
  e->set_file_id(str(in.entry->file_id));
  e->set_relative_path(in.entry->relative_path);
  e->set_size(in.entry->size);
  e->set_modified_time_ms(in.entry->modified_time_ms);
  e->set_type(static_cast<pb::EntryType>(num(in.entry->type)));
  e->set_unix_mode(in.entry->unix_mode);
  if (in.entry->content_hash) e->set_content_hash(str(*in.entry->content_hash));
}

void fill(const ChunkHeader& in, pb::ChunkHeader* out) {
  out->set_file_id(str(in.file_id));
  out->set_offset(in.offset);
  out->set_length(in.length);
  out->set_chunk_digest(str(in.chunk_digest));
}

void fill(const ChunkAck& in, pb::ChunkAck* out) {
  out->set_file_id(str(in.file_id));
  out->set_offset(in.offset);
  out->set_length(in.length);
  out->set_checkpoint_generation(in.checkpoint_generation);
}

void fill(const FileCommit& in, pb::FileCommit* out) {
  out->set_file_id(str(in.file_id));
  out->set_size(in.size);
  out->set_final_digest(str(in.final_digest));
}

void fill(const FileResult& in, pb::FileResult* out) {
  out->set_file_id(str(in.file_id));
  out->set_status(static_cast<pb::FileResultStatus>(num(in.status)));
  // As with a rejection, the nested error is created only when there is one to copy.
  if (in.error) to_pb(*in.error, out->mutable_error());
}

void fill(const AuthChallenge& in, pb::AuthChallenge* out) {
  out->set_device_public_key(str(in.device_public_key));
  out->set_tls_certificate_digest(str(in.tls_certificate_digest));
  out->set_local_nonce(str(in.local_nonce));
  out->set_peer_nonce(str(in.peer_nonce));
  out->set_signature(str(in.signature));
}

void fill(const AuthDecision& in, pb::AuthDecision* out) {
  out->set_status(static_cast<pb::AuthStatus>(num(in.status)));
  if (in.rejection) to_pb(*in.rejection, out->mutable_rejection());
}

void fill(const ResumeQuery& in, pb::ResumeQuery* out) {
  out->set_transfer_session_id(str(in.transfer_session_id));
  out->set_manifest_digest(str(in.manifest_digest));
  out->set_sender_device_id(str(in.sender_device_id));
  out->set_receiver_device_id(str(in.receiver_device_id));
  for (const auto& f : in.files) {
    // add_files() appends the element at once, so a file with default values still counts as one
    // entry in the list.
    auto* file = out->add_files();
    file->set_file_id(str(f.file_id));
    file->set_size(f.size);
    file->set_modified_time_ms(f.modified_time_ms);
    if (f.content_hash) file->set_content_hash(str(*f.content_hash));
  }
}

void fill(const ResumeMap& in, pb::ResumeMap* out) {
  out->set_transfer_session_id(str(in.transfer_session_id));
  out->set_manifest_digest(str(in.manifest_digest));
  for (const auto& f : in.files) {
    auto* file = out->add_files();
    file->set_file_id(str(f.file_id));
    file->set_size(f.size);
    // Ranges are nested inside their file, so both loops must keep the source order for the bytes
    // to match.
    for (const auto& r : f.verified_ranges) {
      auto* range = file->add_verified_ranges();
      range->set_start_offset(r.start_offset);
      range->set_end_offset(r.end_offset);
      range->set_checkpoint_generation(r.checkpoint_generation);
    }
  }
}

void fill(const ReceivePlan& in, pb::ReceivePlan* out) {
  out->set_manifest_digest(str(in.manifest_digest));
  out->set_entry_count(in.entry_count);
  // The skipped entries travel as raw bytes and are copied without being interpreted.
  out->set_skipped_entries(str(in.skipped_entries));
}

void fill(const RelayRegister& in, pb::RelayRegister* out) {
  if (in.join_code) out->set_join_code(*in.join_code);
  out->set_display_name(in.display_name);
  out->set_platform(in.platform);
  for (const auto& c : in.capabilities) out->add_capabilities(c);
}

void fill(const RelayRegisterAck& in, pb::RelayRegisterAck* out) {
  out->set_accepted(in.accepted);
  if (in.error) to_pb(*in.error, out->mutable_error());
  for (const auto& p : in.peers) to_pb(p, out->add_peers());
}

// RelayTunnelReady and RelayTunnelOffer share these four fields, so one template fills both.
template <class M, class P>
void fill_tunnel(const M& in, P* out) {
  out->set_token(str(in.token));
  out->set_peer_device_id(str(in.peer_device_id));
  out->set_expires_in_ms(in.expires_in_ms);
  out->set_tunnel_id(in.tunnel_id);
}

// Builds the reference message field by field from our value without touching our codec. A mistake
// in the codec therefore cannot cancel itself out in the comparison.
pb::Envelope to_pb(const Envelope& in) {
  pb::Envelope out;
  out.set_protocol_version(in.protocol_version);
  out.set_message_id(str(in.message_id));
  out.set_session_id(str(in.session_id));
  out.set_message_type(static_cast<pb::MessageType>(num(in.message_type)));
  if (in.in_reply_to) out.set_in_reply_to(str(*in.in_reply_to));
  const Payload& p = in.payload;
  // A variant holds one alternative, so at most one of these tests succeeds, and an envelope
  // without a payload matches none. Passing mutable_hello() as the argument creates the payload
  // even if fill() then sets nothing but defaults.
  if (auto* m = std::get_if<Hello>(&p)) fill(*m, out.mutable_hello());
  if (auto* m = std::get_if<TransferOffer>(&p)) fill(*m, out.mutable_transfer_offer());
  if (auto* m = std::get_if<TransferDecision>(&p)) fill(*m, out.mutable_transfer_decision());
  if (auto* m = std::get_if<ManifestBegin>(&p)) fill_manifest_bound(*m, out.mutable_manifest_begin());
  if (auto* m = std::get_if<ManifestEntry>(&p)) fill(*m, out.mutable_manifest_entry());
  if (auto* m = std::get_if<ManifestEnd>(&p)) fill_manifest_bound(*m, out.mutable_manifest_end());
  if (auto* m = std::get_if<ChunkHeader>(&p)) fill(*m, out.mutable_chunk_header());
  if (auto* m = std::get_if<ChunkAck>(&p)) fill(*m, out.mutable_chunk_ack());
  if (auto* m = std::get_if<FileCommit>(&p)) fill(*m, out.mutable_file_commit());
  if (auto* m = std::get_if<FileResult>(&p)) fill(*m, out.mutable_file_result());
  if (auto* m = std::get_if<ErrorDetail>(&p)) to_pb(*m, out.mutable_error_detail());
  if (auto* m = std::get_if<AuthChallenge>(&p)) fill(*m, out.mutable_auth_challenge());
  if (auto* m = std::get_if<AuthDecision>(&p)) fill(*m, out.mutable_auth_decision());
  if (auto* m = std::get_if<ResumeQuery>(&p)) fill(*m, out.mutable_resume_query());
  if (auto* m = std::get_if<ResumeMap>(&p)) fill(*m, out.mutable_resume_map());
  if (auto* m = std::get_if<ReceivePlan>(&p)) fill(*m, out.mutable_receive_plan());
  if (auto* m = std::get_if<RelayRegister>(&p)) fill(*m, out.mutable_relay_register());
  if (auto* m = std::get_if<RelayRegisterAck>(&p)) fill(*m, out.mutable_relay_register_ack());
  if (auto* m = std::get_if<RelayPeerSync>(&p)) {
    for (const auto& peer : m->peers) to_pb(peer, out.mutable_relay_peer_sync()->add_peers());
    // With no peers the loop above does not touch the output. This call makes the empty payload
    // present, and after a non-empty loop it changes nothing.
    out.mutable_relay_peer_sync();
  }
  if (auto* m = std::get_if<RelayTunnelRequest>(&p)) out.mutable_relay_tunnel_request()->set_target_device_id(str(m->target_device_id));
  if (auto* m = std::get_if<RelayTunnelReady>(&p)) fill_tunnel(*m, out.mutable_relay_tunnel_ready());
  if (auto* m = std::get_if<RelayTunnelOffer>(&p)) fill_tunnel(*m, out.mutable_relay_tunnel_offer());
  if (auto* m = std::get_if<RelayHeartbeat>(&p)) out.mutable_relay_heartbeat()->set_timestamp_ms(m->timestamp_ms);
  return out;
}

// Uses append_envelope, which does not ask for a valid envelope. The tests rely on that to encode
// empty payloads and unknown enumeration values.
std::string ours(const Envelope& envelope) {
  Bytes bytes;
  append_envelope(envelope, bytes);
  return str(bytes);
}

// Both directions for one envelope: protoc's bytes decode to our value, our bytes equal
// protoc's, and protoc reads our bytes back to the message it started from.
void expect_interoperable(const Envelope& envelope) {
  pb::Envelope reference = to_pb(envelope);
  std::string theirs = reference.SerializeAsString();
  auto decoded = decode_envelope(as_bytes(theirs));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_TRUE(*decoded == envelope);
  std::string mine = ours(envelope);
  // Equal bytes mean more than equal meaning: our encoder must write fields in the same order as
  // protoc, use the shortest varints and leave out the same default values.
  EXPECT_EQ(mine, theirs);
  // The length computed in advance must match the real size exactly, not just bound it.
  EXPECT_EQ(encoded_length(envelope), theirs.size());
  pb::Envelope reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(mine));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(reparsed, reference));
}

TEST(ProtocolInterop, EveryValidPayload) {
  for (const auto& envelope : test::valid_envelopes()) {
    // Names the message type in the output, since the assertions sit in a shared helper and their
    // own position does not tell which payload failed.
    SCOPED_TRACE(std::string(message_type_name(envelope.message_type)));
    expect_interoperable(envelope);
  }
}

TEST(ProtocolInterop, OptionalFieldsPresentWithZeroAreWritten) {
  TransferOffer offer = test::valid_offer();
  offer.send_type = 0;  // media: present and zero differs from absent
  offer.text_preview = "";
  Envelope with_zero = test::wrap(offer);
  expect_interoperable(with_zero);
  offer.send_type.reset();
  Envelope without = test::wrap(offer);
  // The two offers differ only in whether send_type is present, so equal bytes would mean that the
  // zero had been dropped.
  EXPECT_NE(ours(with_zero), ours(without));
  auto decoded = decode_envelope(as_bytes(ours(with_zero)));
  ASSERT_TRUE(decoded.ok());
  // Compares with an optional holding 0, which is not equal to an empty optional, so presence must
  // also survive decoding.
  EXPECT_EQ(std::get<TransferOffer>(decoded->payload).send_type, std::optional<std::uint32_t>(0));

  ErrorDetail detail = test::valid_error_detail();
  detail.range_offset = 0;
  detail.range_length = 0;
  // An empty byte string that is present is a third form of the same rule, beside the zero offset
  // and the zero length.
  detail.file_id = Bytes{};
  expect_interoperable(test::wrap(detail));
  expect_interoperable(test::wrap(ManifestEntry{FileEntry{}}));  // present, all defaults
  expect_interoperable(test::wrap(Hello{}));                      // empty payload still tagged
}

TEST(ProtocolInterop, NegativeAndUnknownEnumerationsAndExtremeNumbers) {
  ErrorDetail detail = test::valid_error_detail();
  // The value -1 widens to 64 one bits. A varint carries seven bits per byte, so 64 bits need ten
  // bytes, where a 32-bit encoding would stop after five.
  detail.code = static_cast<ErrorCode>(-1);  // sign-extended to ten bytes
  expect_interoperable(test::wrap(detail));
  // Neither number has to be a known enumerator. Both must pass through decoding and encoding
  // unchanged instead of being rejected or replaced by a default.
  expect_interoperable(test::wrap(TransferDecision{static_cast<DecisionStatus>(7),
                                                   static_cast<WireConflictPolicy>(INT32_MIN), std::nullopt}));
  expect_interoperable(test::wrap(RelayHeartbeat{INT64_MIN}));
  // Checks the top of both unsigned widths: the largest 64-bit value takes ten varint bytes and
  // the largest 32-bit value takes five.
  expect_interoperable(test::wrap(ChunkAck{test::id16(), UINT64_MAX, UINT32_MAX, UINT64_MAX}));
}

TEST(ProtocolInterop, SeededRandomEnvelopesOfEveryType) {
  std::mt19937_64 rng(20261216);
  for (int type = 1; type <= 23; ++type) {
    // Forty rounds for each of 23 types give 920 envelopes from one generator, so the contents of
    // a round depend on all rounds before it.
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(testing::Message() << "type " << type << " round " << round);
      expect_interoperable(test::random_envelope(rng, static_cast<MessageType>(type)));
      // A failed ASSERT inside the helper leaves only the helper. Without this check the loop
      // would go on and bury the first failure under later ones.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(ProtocolInterop, ProtocMergesRepeatedMessageFieldsLikeUs) {
  // Two occurrences of the payload and of the nested rejection: both sides merge.
  pb::Envelope first;
  // The four values are split so that each half holds one field of the decision and one of the
  // nested rejection. A decoder that replaced the earlier record would lose the status and the
  // code.
  first.mutable_transfer_decision()->set_status(pb::DECISION_STATUS_REJECTED);
  first.mutable_transfer_decision()->mutable_rejection()->set_code(pb::ERROR_CODE_OFFER_REFUSED);
  pb::Envelope second;
  second.mutable_transfer_decision()->mutable_rejection()->set_message_key("transfer.offer_rejected");
  second.mutable_transfer_decision()->set_conflict_policy(pb::CONFLICT_POLICY_SKIP);
  // Protobuf defines parsing joined encodings as merging the messages, so plain concatenation is
  // enough to produce repeated payload records.
  std::string bytes = first.SerializeAsString() + second.SerializeAsString();

  pb::Envelope merged;
  ASSERT_TRUE(merged.ParseFromString(bytes));
  auto decoded = decode_envelope(as_bytes(bytes));
  ASSERT_TRUE(decoded.ok());
  // Encoding our merged value again and comparing it with protoc's bytes covers the whole message;
  // the checks below then name the four values one by one.
  EXPECT_EQ(ours(*decoded), merged.SerializeAsString());
  const auto& decision = std::get<TransferDecision>(decoded->payload);
  EXPECT_EQ(decision.status, DecisionStatus::rejected);
  EXPECT_EQ(decision.conflict_policy, WireConflictPolicy::skip);
  ASSERT_TRUE(decision.rejection);
  EXPECT_EQ(decision.rejection->code, ErrorCode::offer_refused);
  EXPECT_EQ(decision.rejection->message_key, "transfer.offer_rejected");
}

}  // namespace
}  // namespace pelvane::protocol
