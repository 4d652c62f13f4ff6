#pragma once
// Pieces shared by the offer and resume halves of the receive session.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/receive/session.hpp"
#include "pelvane/session/persistence.hpp"

namespace pelvane::ffi::detail {

struct SessionScope {
  Engine& engine;
  transport::SecureConnection& connection;
  AuthenticatedPeer& peer;
  WireTransferId wire_id{};
  std::string peer_id;  // PeerId text
};

asio::awaitable<CodeResult<void>> receive_offer(SessionScope& scope, protocol::TransferOffer offer);
asio::awaitable<CodeResult<void>> receive_resume(SessionScope& scope, protocol::ResumeQuery query);

// Reports the transfer failed (a failure of the receiving side names no links).
void report_failure(Engine& engine, const std::string& label, const EngineFailure& failure);

// E: what a finished transfer leaves in the dashboard, the database and for the peer.
asio::awaitable<CodeResult<void>> settle_outcome(SessionScope& scope, const std::string& label,
                                                 std::optional<TransferDetailTracker>& tracker,
                                                 Result<void, EngineFailure> result, bool resumed,
                                                 std::uint64_t total_bytes);

}  // namespace pelvane::ffi::detail
