#pragma once
// Cancel notices: an ErrorDetail (code 4, the cancel code as its message key) that tells the
// receiver a transfer is cancelled, the wait for its echo, and the delivery over a new
// connection when the transfer's own connection is gone. All run inside the calling session
// task on its strand and hold no lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/routes.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::chrono::seconds kCancelSendLimit{2};
inline constexpr std::chrono::seconds kCancelEchoLimit{10};
inline constexpr std::chrono::seconds kCancelCloseLimit{2};
inline constexpr std::chrono::seconds kCancelRetryWait{1};
// Messages read while waiting for the echo before giving up.
inline constexpr int kCancelEchoMessages = 29;

// What the send side knows of a transfer when it reaches the receiver again.
struct SendTransferContext {
  std::string transfer_id;                // the dashboard transfer id
  identity::SessionId session_id{};       // the transfer's protocol session
  DeviceIdBytes peer_device_id{};         // the receiver recorded for the transfer
  std::array<std::uint8_t, 32> manifest_digest{};
  std::vector<protocol::ResumeFile> files;
};

// The transfer's ResumeQuery: its session id, manifest digest, this device, the receiver and
// its files.
protocol::ResumeQuery build_resume_query(Engine& engine, const SendTransferContext& transfer);

// Sends ErrorDetail{code 4 (cancelled), message_key = code, retryable false}. No limit of its
// own; "transport.*" or protocol codes on failure.
asio::awaitable<CodeResult<void>> send_cancel_notice(transport::SecureConnection& connection,
                                                     protocol::SessionState& state, SessionMessageIds& ids,
                                                     std::string_view code);

// Reads at most 29 envelopes: "echoed" for an ErrorDetail whose key is "transfer.peer_cancelled"
// or "transfer.cancelled", "peer_error" for another ErrorDetail, "disconnected" when a read
// fails, "too_many_messages" after 29 others. Each read waits at most the connection's limit.
asio::awaitable<std::string_view> await_cancel_echo(transport::SecureConnection& connection,
                                                    protocol::SessionState& state);

// The notice on a connection that is known to be listening: sent within 2 s, echo awaited
// 10 s, closed within 2 s, then "SEND cancel_notice transfer_id={} path={} outcome={}" is
// logged. True when the outcome is "echoed".
asio::awaitable<bool> deliver_cancel_notice(Engine& engine, transport::SecureConnection& connection,
                                            protocol::SessionState& state, SessionMessageIds& ids,
                                            std::string_view transfer_id, std::string_view path);

// Reaches the transfer's receiver over a new connection (route under route_key, else found by
// the peer's identity), asks whether it still holds the transfer (ResumeQuery), and only on a
// ResumeMap delivers the notice there. Retries transient failures after 1 s or a route change,
// counting attempts that found a route; stops on a final answer. The caller bounds it with its
// deadline. attempts and last_stage are the caller's and updated in place.
asio::awaitable<bool> deliver_cancel_via_reconnect(Engine& engine, const SendTransferContext& transfer,
                                                   std::optional<std::string> route_key,
                                                   const transport::ClientConnector& connector,
                                                   std::uint64_t& attempts, std::string_view& last_stage);

}  // namespace pelvane::ffi
