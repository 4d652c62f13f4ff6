/*
 * Maps a MessageType to its name through a table indexed by the type's numeric value.
 */
#include "pelvane/protocol/messages.hpp"

#include <array>

namespace pelvane::protocol {

namespace {
constexpr std::array<std::string_view, 24> kNames = {
    "",
    "Hello",
    "TransferOffer",
    "TransferDecision",
    "ManifestBegin",
    "ManifestEntry",
    "ManifestEnd",
    "ChunkHeader",
    "ChunkAck",
    "FileCommit",
    "FileResult",
    "ErrorDetail",
    "AuthChallenge",
    "AuthDecision",
    "ResumeQuery",
    "ResumeMap",
    "ReceivePlan",
    "RelayRegister",
    "RelayRegisterAck",
    "RelayPeerSync",
    "RelayTunnelRequest",
    "RelayTunnelReady",
    "RelayTunnelOffer",
    "RelayHeartbeat",
};
// Catches a payload added without a name, but not names in the wrong order.
static_assert(kNames.size() == std::variant_size_v<Payload>);
}  // namespace

std::string_view message_type_name(MessageType type) {
  auto index = static_cast<std::int32_t>(type);
  // The type may hold any number read from the wire. Negative values and those from 24 up give an
  // empty name, as does 0.
  if (index < 0 || index >= static_cast<std::int32_t>(kNames.size())) return {};
  return kNames[static_cast<std::size_t>(index)];
}

}  // namespace pelvane::protocol
