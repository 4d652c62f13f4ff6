/*
 * Tells the receiver of a transfer that the sender has cancelled it, and finds out whether the
 * receiver confirmed. On a live session the notice goes out as an error detail, a bounded number
 * of replies is read for its echo, and the connection is then closed. Without a live session, a
 * retry loop looks up a route, connects, authenticates and sends a resume query; only a resume map
 * in reply leads to the same notice on the new connection. Results travel as short outcome and
 * stage texts, which end up in the log or in the caller's variables.
 */
#include "pelvane/session/cancel_notice.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/context/child_tasks.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/send_connect.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// The same TLS stream with a shorter limit for its reads, writes and close.
transport::SecureConnection limited(transport::SecureConnection& connection, std::chrono::milliseconds limit) {
  // The limit must not be negative, because the cast to unsigned would turn it into a huge one.
  return transport::SecureConnection(connection.share_core(),
                                     transport::Duration::from_millis(static_cast<std::uint64_t>(limit.count())));
}

// Reads until an error detail arrives and returns a text literal that names how the wait ended.
// With no deadline, only the message count and the connection's own I/O limit bound the wait.
asio::awaitable<std::string_view> await_echo_until(transport::SecureConnection& connection,
                                                   protocol::SessionState& state,
                                                   std::optional<transport::SteadyTime> deadline) {
  // Messages that were already on their way when the notice went out are read and skipped, since
  // they still have to advance the session state. The count stops a peer that keeps sending other
  // messages from holding the wait open.
  for (int read = 0; read < kCancelEchoMessages; ++read) {
    auto limit = connection.io_timeout();
    if (deadline) {
      // Rounding up keeps a last fraction usable: 0.4 ms left becomes 1 ms and still allows a
      // read, while -0.4 ms becomes 0 and ends the wait.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) co_return "echo_timeout";
      // The shorter limit wins: with an I/O limit of 5000 ms and 1200 ms left, this read gets 1200
      // ms.
      limit = transport::Duration::from_millis(
          std::min(transport::duration_millis(limit), static_cast<std::uint64_t>(left)));
    }
    auto envelope = co_await read_envelope_within(connection, state, limit);
    // A message that the session state refuses also lands here, so "disconnected" covers each
    // failed read that ends before the deadline.
    if (!envelope) co_return deadline && Clock::now() >= *deadline ? "echo_timeout" : "disconnected";
    if (const auto* detail = std::get_if<protocol::ErrorDetail>(&envelope->payload)) {
      // Either cancel key counts as confirmation; an error detail with another key means the peer
      // failed for its own reason.
      const bool echoed = detail->message_key == codes::transfer_peer_cancelled ||
                          detail->message_key == codes::transfer_cancelled;
      co_return echoed ? "echoed" : "peer_error";
    }
  }
  co_return "too_many_messages";
}

// Failures of the authentication after which a new attempt may reach the receiver.
bool is_transient_auth_code(std::string_view code) {
  // The reconnect loop waits and tries again on these codes, and gives up on others.
  return code == transport::codes::io || code == transport::codes::closed || code == transport::codes::timeout ||
         code == codes::peer_unreachable;
}

}  // namespace

// The query must describe the transfer as it was first offered: same session id, manifest digest
// and file list, with this device as sender and the transfer's peer as receiver.
protocol::ResumeQuery build_resume_query(Engine& engine, const SendTransferContext& transfer) {
  protocol::ResumeQuery query;
  query.transfer_session_id.assign(transfer.session_id.begin(), transfer.session_id.end());
  query.manifest_digest.assign(transfer.manifest_digest.begin(), transfer.manifest_digest.end());
  const auto& own = engine.identity().device.device_id();
  query.sender_device_id.assign(own.begin(), own.end());
  query.receiver_device_id.assign(transfer.peer_device_id.begin(), transfer.peer_device_id.end());
  query.files = transfer.files;
  return query;
}

// The given code travels in the message key, which is also the field compared when the echo is
// read.
asio::awaitable<CodeResult<void>> send_cancel_notice(transport::SecureConnection& connection,
                                                     protocol::SessionState& state, SessionMessageIds& ids,
                                                     std::string_view code) {
  protocol::ErrorDetail notice;
  notice.code = protocol::ErrorCode::cancelled;
  notice.message_key = std::string(code);
  notice.retryable = false;
  co_return co_await send_envelope(connection, state,
                                   next_envelope(ids, std::move(notice), protocol::MessageType::error_detail));
}

// Has no overall deadline, so in the worst case it lasts for kCancelEchoMessages reads, each with
// the full I/O limit.
asio::awaitable<std::string_view> await_cancel_echo(transport::SecureConnection& connection,
                                                    protocol::SessionState& state) {
  co_return co_await await_echo_until(connection, state, std::nullopt);
}

// Sending, waiting for the echo and closing each have a limit of their own, so a stalled step
// cannot use up the time of the next. The connection is closed whatever the outcome, so callers
// must not use it afterwards.
asio::awaitable<bool> deliver_cancel_notice(Engine& engine, transport::SecureConnection& connection,
                                            protocol::SessionState& state, SessionMessageIds& ids,
                                            std::string_view transfer_id, std::string_view path) {
  // Empty means that nothing has failed yet; the echo is awaited only in that case.
  std::string_view outcome;
  {
    auto sending = limited(connection, kCancelSendLimit);
    if (!co_await send_cancel_notice(sending, state, ids, codes::transfer_cancelled)) outcome = "send_failed";
  }
  if (outcome.empty()) {
    outcome = co_await await_echo_until(connection, state,
                                        transport::deadline_after(transport::Duration::from_secs(
                                            static_cast<std::uint64_t>(kCancelEchoLimit.count()))));
  }
  {
    // The close result is ignored because the outcome is already settled by now.
    auto closing = limited(connection, kCancelCloseLimit);
    (void)co_await transport::close_connection(closing);
    // The close ran through the second handle, so the caller's own handle is marked here.
    connection.mark_closed();
  }
  engine_log(engine, "SEND cancel_notice transfer_id=" + std::string(transfer_id) + " path=" + std::string(path) +
                         " outcome=" + std::string(outcome));
  co_return outcome == "echoed";
}

// Returns true only for a confirmed cancel. Rejected authentication, a receiver that answers
// without a resume map, and an unconfirmed notice end it with false; other failures are retried
// without a limit on attempts, until the caller cancels the coroutine.
asio::awaitable<bool> deliver_cancel_via_reconnect(Engine& engine, const SendTransferContext& transfer,
                                                   std::optional<std::string> route_key,
                                                   const transport::ClientConnector& connector,
                                                   std::uint64_t& attempts, std::string_view& last_stage) {
  auto executor = co_await asio::this_coro::executor;
  // A dropped delivery must not touch the caller's places again: every await is followed by
  // this check.
  auto dropped = [](const asio::cancellation_state& state) { return detail::is_cancelled(state); };
  for (;;) {
    // Taken before the route lookup, so a route change during the attempt can still end the wait
    // at the bottom of the loop early.
    auto wake_ticket = engine.routes.subscribe(executor);
    // A given key is kept for each round; otherwise the lookup is repeated, so a route learned
    // later is picked up.
    auto key = route_key ? route_key : find_route_key_by_identity(engine, transfer.peer_device_id);
    auto route = key ? engine.routes.get(*key) : std::nullopt;
    if (!route) {
      last_stage = "no_route";
    } else {
      // Rounds without a route are not counted, but failed connects are.
      ++attempts;
      auto connected = co_await connect_by_route(engine, connector, *route);
      if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
      if (!connected) {
        last_stage = "connect";
      } else {
        auto& connection = connected->connection;
        // Only the transfer's own receiver may answer; nothing is recorded about whoever does.
        auto peer = co_await authenticate_as_client(engine, connection, ExpectedPeer::device(transfer.peer_device_id),
                                                    transfer.session_id, false);
        if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
        if (!peer) {
          if (!is_transient_auth_code(peer.error().code)) {
            last_stage = "auth_rejected";
            co_return false;
          }
          last_stage = "auth";
        } else if (peer->peer.device_id != transfer.peer_device_id) {
          last_stage = "auth_rejected";
          co_return false;
        } else {
          // The query shows whether the receiver still waits for this transfer. Its id comes from
          // the new session's counter, which the notice then continues.
          auto query = next_envelope(peer->message_ids, build_resume_query(engine, transfer),
                                     protocol::MessageType::resume_query);
          auto sent = co_await send_envelope(connection, peer->state, query);
          if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
          if (!sent) {
            last_stage = "query_send";
          } else {
            auto reply = co_await read_envelope(connection, peer->state);
            if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
            if (!reply) {
              last_stage = "query_response";
            } else if (!std::holds_alternative<protocol::ResumeMap>(reply->payload)) {
              (void)co_await transport::close_connection(connection);
              if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
              last_stage = "receiver_not_waiting";
              co_return false;
            } else {
              // This call also closes the connection. A missing echo is not retried, because the
              // notice may already have arrived.
              const bool echoed = co_await deliver_cancel_notice(engine, connection, peer->state, peer->message_ids,
                                                                 transfer.transfer_id, "reconnect");
              if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
              if (echoed) co_return true;
              last_stage = "unconfirmed";
              co_return false;
            }
          }
        }
      }
    }
    // The connection of a failed attempt is dropped here, without a close.
    if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
    (void)co_await wake_ticket.wait(transport::deadline_after(
        transport::Duration::from_secs(static_cast<std::uint64_t>(kCancelRetryWait.count()))));
    if (dropped(co_await asio::this_coro::cancellation_state)) co_return false;
  }
}

}  // namespace pelvane::ffi
