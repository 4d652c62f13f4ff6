#pragma once
// The protocol state of one connection: decides which payload may come next. Each side
// advances its own copy once for every envelope it sends and once for every envelope it
// receives. No locking inside: the owner serialises access.

#include <cstdint>
#include <optional>
#include <string_view>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::protocol {

enum class SessionStage : std::uint8_t {
  awaiting_hello,
  ready,
  awaiting_resume_map,
  awaiting_decision,
  awaiting_manifest,
  receiving_manifest,
  awaiting_receive_plan,
  transferring,
  relay_registering,
  relay_active,
};

// "awaiting_hello", "ready", ... (the text carried by invalid_state).
std::string_view stage_name(SessionStage stage);

struct SessionState {
  std::optional<Bytes> offer_digest;       // manifest_digest of the remembered TransferOffer
  std::uint64_t offer_entry_count = 0;     // that offer's file_count
  std::uint64_t manifest_entries_seen = 0;  // ManifestEntry payloads since ManifestBegin
  bool expects_receive_plan = false;       // set once the peer's Hello lists "receive-plan-v1"
  SessionStage stage = SessionStage::awaiting_hello;
  bool operator==(const SessionState&) const = default;
};

// Validates the envelope, then moves the state on for its payload. An ErrorDetail is
// accepted in every stage. Failures: the validation kinds, invalid_state (payload not
// allowed in the stage) or manifest_mismatch; the stage never changes on a failure.
Result<void, ProtocolError> advance_session_state(SessionState& state, const Envelope& envelope);

}  // namespace pelvane::protocol
