#pragma once
// Getting a broken send going again: jittered back-off, a fresh route lookup and dial, the
// ResumeQuery / ResumeMap exchange and the resumed payload, repeated until the transfer is
// delivered, cancelled or fails with a code that is not a connection loss. Also the wait of a
// send task and the cancel notice over a fresh connection.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/session/cancel_notice.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::uint64_t kBackoffTableMs[] = {200, 500, 1000, 2000, 5000, 8000, 10000};
inline constexpr std::chrono::seconds kCancelReconnectLimit{15};

struct ReconnectBackoff {
  std::uint64_t attempt = 0;
  std::uint64_t random_state = 0;
};
// Seeded with the first 8 bytes of the transfer's session id, big-endian.
ReconnectBackoff new_reconnect_backoff(const identity::SessionId& session_id);
// The next delay: the table's step (the last one from the seventh on) ±20 %, within 1..10000 ms.
std::chrono::milliseconds reconnect_backoff_delay(ReconnectBackoff& backoff);

std::vector<protocol::ResumeFile> build_resume_files(const std::vector<core::ManifestItem>& entries);
SendTransferContext build_resume_request(std::string transfer_id, const identity::SessionId& session_id,
                                         const DeviceIdBytes& peer_device_id, const Digest& manifest_digest,
                                         const std::vector<core::ManifestItem>& entries);

// The three-way wait of a send task: the delay, the engine's wake-up notification, or the
// transfer's cancel.
enum class SendWait : std::uint8_t { timer, wakeup, cancelled };
asio::awaitable<SendWait> select_send_wait(Engine& engine, const std::string& transfer_id,
                                           std::chrono::milliseconds delay);

// The cancel notice over fresh connections within `limit`; logs "SEND cancel_notice_reconnect
// ...". True when the receiver echoed it.
asio::awaitable<bool> notify_cancel_via_reconnect(std::chrono::milliseconds limit, Engine& engine,
                                                  std::string route_key, transport::ClientConnector connector,
                                                  SendTransferContext transfer, std::string_view reason);

// persist_transfer_progress on the blocking pool (an empty code stores none); a lost task gives
// stage "persistence" with "session.blocking_task".
asio::awaitable<Result<void, EngineFailure>> persist_progress_async(Engine& engine,
                                                                   const identity::SessionId& record_id,
                                                                   storage::TransferState state,
                                                                   std::string_view code);

struct ReconnectInput {
  std::string transfer_id;
  std::string target;  // route key
  transport::ClientConnector connector;
  identity::SessionId session_id{};
  DeviceIdBytes peer_device_id{};
  Digest manifest_digest{};
  std::vector<core::ManifestItem> files;  // the file entries, manifest order
  std::uint64_t total = 0;
  TransferDetailTracker* tracker = nullptr;
};

// Success when the receiver holds the whole transfer; otherwise the code that ended the loop.
asio::awaitable<CodeResult<void>> connect_with_route_fallback(Engine& engine, ReconnectInput input);

}  // namespace pelvane::ffi
