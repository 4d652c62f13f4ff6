#pragma once
// Pieces shared by the offer and resume halves of the receive session.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/receive/session.hpp"
#include "pelvane/ffi/session/blocking.hpp"
#include "pelvane/ffi/session/persistence.hpp"
#include "pelvane/ffi/transfer_details/tracker.hpp"

namespace pelvane::ffi::detail {

struct SessionScope {
  DashboardEngine& engine;
  transport::SecureConnection& connection;
  AuthenticatedPeer& peer;
  WireTransferId wire_id{};
  std::string peer_id;  // PeerId text
};

asio::awaitable<CodeResult<void>> receive_offer(SessionScope& scope, protocol::TransferOffer offer);
asio::awaitable<CodeResult<void>> receive_resume(SessionScope& scope, protocol::ResumeQuery query);

// E: what a finished transfer leaves in the dashboard, the database and for the peer.
asio::awaitable<CodeResult<void>> settle_outcome(SessionScope& scope, const std::string& label,
                                                 std::optional<TransferDetailTracker>& tracker,
                                                 Result<void, EngineFailure> result, bool resumed,
                                                 std::uint64_t total_bytes);

// One repository call under the storage lock on the blocking pool; the storage code on failure.
template <class T, class Call>
asio::awaitable<CodeResult<T>> with_repository(DashboardEngine& engine, Call call) {
  co_return co_await run_blocking<T>(engine, [&engine, call = std::move(call)]() -> CodeResult<T> {
    std::lock_guard guard(engine.storage_lock);
    if (!engine.repository) return fail(code_failure("storage.open_failed"));
    auto result = call(*engine.repository);
    if (!result) return fail(code_failure(result.error().code(), result.error().message));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  });
}

// persist_transfer_progress on the blocking pool.
asio::awaitable<Result<void, EngineFailure>> persist_progress(DashboardEngine& engine, const WireTransferId& wire_id,
                                                              storage::TransferState state,
                                                              std::optional<std::string> code);

}  // namespace pelvane::ffi::detail
