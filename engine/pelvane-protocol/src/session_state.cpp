/*
 * Decides which message may come next in a session. Each envelope goes through
 * advance_session_state, which validates it unless decoding already did, then matches its payload
 * type against the current stage and either moves the stage, accepts without moving, or returns an
 * error. An offer leaves its digest and entry count in the state, and the manifest and receive
 * plan messages that follow are compared with those values. The state is changed in place, so
 * envelopes have to be passed in the order of the conversation.
 */
#include "pelvane/protocol/session_state.hpp"

#include <array>

#include "pelvane/protocol/validation.hpp"
#include "validation_internal.hpp"

namespace pelvane::protocol {

namespace {

// Indexed by the numeric value of SessionStage, so a new stage needs its name at the matching
// position.
constexpr std::array<std::string_view, 10> kStageNames = {
    "awaiting_hello",     "ready",         "awaiting_resume_map", "awaiting_decision", "awaiting_manifest",
    "receiving_manifest", "awaiting_receive_plan", "transferring", "relay_registering", "relay_active",
};

// Reached without the stage having been changed, so the name reported is the stage in which the
// message arrived.
Result<void, ProtocolError> not_allowed(const SessionState& state, const Envelope& envelope) {
  return fail(ProtocolError{
      error::InvalidState{static_cast<std::int32_t>(envelope.message_type), stage_name(state.stage)}});
}

Result<void, ProtocolError> mismatch() { return fail(ProtocolError{error::ManifestMismatch{}}); }

// Without a stored offer the digest is empty and nothing matches, whatever the count.
bool matches_offer(const SessionState& state, const Bytes& digest, std::uint64_t entry_count) {
  return state.offer_digest && *state.offer_digest == digest && entry_count == state.offer_entry_count;
}

}  // namespace

std::string_view stage_name(SessionStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

// A failed call leaves the stage as it was. The one trace a failure can leave is the raised entry
// counter after a surplus manifest entry.
Result<void, ProtocolError> advance_session_state(SessionState& state, const Envelope& envelope) {
  // decode_frame has validated what arrives; what is about to be sent is validated here.
  if (!detail::ValidatedMarkAccess::take(envelope)) {
    if (auto valid = validate_envelope(envelope); !valid) return valid;
  }
  const Payload& payload = envelope.payload;
  // An error detail is accepted in any stage and moves nothing, so it does not end a running
  // transfer by itself.
  if (std::holds_alternative<ErrorDetail>(payload)) return {};

  switch (state.stage) {
    case SessionStage::awaiting_hello:
      if (std::holds_alternative<Hello>(payload)) {
        state.stage = SessionStage::ready;
        return {};
      }
      break;

    case SessionStage::ready:
      // Authentication takes place inside the ready stage, so these messages, a repeated Hello
      // included, leave it unchanged.
      if (std::holds_alternative<Hello>(payload) || std::holds_alternative<AuthChallenge>(payload) ||
          std::holds_alternative<AuthDecision>(payload)) {
        return {};
      }
      if (const auto* offer = std::get_if<TransferOffer>(&payload)) {
        // Kept because the later manifest messages are checked against the offer and not merely
        // against each other.
        state.offer_digest = offer->manifest_digest;
        state.offer_entry_count = offer->file_count;
        state.manifest_entries_seen = 0;
        state.stage = SessionStage::awaiting_decision;
        return {};
      }
      if (std::holds_alternative<ResumeQuery>(payload)) {
        state.stage = SessionStage::awaiting_resume_map;
        return {};
      }
      if (std::holds_alternative<RelayRegister>(payload)) {
        state.stage = SessionStage::relay_registering;
        return {};
      }
      break;

    case SessionStage::awaiting_resume_map:
      if (std::holds_alternative<ResumeMap>(payload)) {
        // A resumed transfer goes straight to chunks, so no offer is stored and the manifest
        // stages are skipped.
        state.stage = SessionStage::transferring;
        return {};
      }
      break;

    case SessionStage::awaiting_decision:
      if (const auto* decision = std::get_if<TransferDecision>(&payload)) {
        // Validation has left only the two listed statuses.
        if (decision->status == DecisionStatus::accepted) {
          state.stage = SessionStage::awaiting_manifest;
        } else {
          // Forgetting the declined offer returns the session to a state in which a new offer can
          // start over.
          state.offer_digest.reset();
          state.offer_entry_count = 0;
          state.manifest_entries_seen = 0;
          state.stage = SessionStage::ready;
        }
        return {};
      }
      break;

    case SessionStage::awaiting_manifest:
      if (const auto* begin = std::get_if<ManifestBegin>(&payload)) {
        if (!matches_offer(state, begin->manifest_digest, begin->entry_count)) return mismatch();
        state.stage = SessionStage::receiving_manifest;
        return {};
      }
      break;

    case SessionStage::receiving_manifest:
      if (std::holds_alternative<ManifestEntry>(payload)) {
        // The entry is counted even when it is one too many.
        bool full = state.manifest_entries_seen == state.offer_entry_count;
        // With an offer of 2 entries, the third finds `full` true and raises the counter to 3, so
        // a ManifestEnd that states 2 entries is then refused as well.
        ++state.manifest_entries_seen;
        if (full) return mismatch();
        return {};
      }
      if (const auto* end = std::get_if<ManifestEnd>(&payload)) {
        // The stated count must equal both the offer's count and the entries received, which
        // catches a manifest that ends too early.
        if (!matches_offer(state, end->manifest_digest, end->entry_count) ||
            state.manifest_entries_seen != end->entry_count) {
          return mismatch();
        }
        // The flag is read at this point, so it must be set before the end of the manifest is
        // processed.
        state.stage = state.expects_receive_plan ? SessionStage::awaiting_receive_plan : SessionStage::transferring;
        return {};
      }
      break;

    case SessionStage::awaiting_receive_plan:
      if (const auto* plan = std::get_if<ReceivePlan>(&payload)) {
        if (!matches_offer(state, plan->manifest_digest, plan->entry_count)) return mismatch();
        state.stage = SessionStage::transferring;
        return {};
      }
      break;

    case SessionStage::transferring:
      // The four messages are accepted in any order and nothing here leaves the stage; chunk order
      // and file completeness are not tracked in this state.
      if (std::holds_alternative<ChunkHeader>(payload) || std::holds_alternative<ChunkAck>(payload) ||
          std::holds_alternative<FileCommit>(payload) || std::holds_alternative<FileResult>(payload)) {
        return {};
      }
      break;

    case SessionStage::relay_registering:
      if (const auto* ack = std::get_if<RelayRegisterAck>(&payload)) {
        // After a refusal the session is back in ready, where another registration or an offer may
        // follow.
        state.stage = ack->accepted ? SessionStage::relay_active : SessionStage::ready;
        return {};
      }
      break;

    case SessionStage::relay_active:
      if (std::holds_alternative<RelayRegister>(payload) || std::holds_alternative<RelayPeerSync>(payload) ||
          std::holds_alternative<RelayTunnelRequest>(payload) || std::holds_alternative<RelayTunnelReady>(payload) ||
          std::holds_alternative<RelayTunnelOffer>(payload) || std::holds_alternative<RelayHeartbeat>(payload)) {
        return {};
      }
      break;
  }
  return not_allowed(state, envelope);
}

}  // namespace pelvane::protocol
