/*
 * Accepts TCP connections for the engine and takes each one through a first-byte check, TLS,
 * authentication and its first control message. The accept loop moves a handshake permit into
 * every handler it spawns, so the number of unfinished handshakes limits how many sockets are
 * taken from the listener. The handler keeps that permit until the first message has advanced the
 * session state, unless an earlier exit gives it back. Both coroutines write the same engine
 * counters and last-event time, and what becomes of a connection reaches the outside through the
 * engine's log and its inbound observer.
 */
#include "inbound.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "pelvane/base/clock.hpp"
#include "pelvane/ffi/authentication.hpp"
#include "pelvane/ffi/codes.hpp"
#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/runtime.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

void touch_listener_event(DashboardEngine& engine) { engine.last_listener_event_ms = now_unix_ms(); }

// Copies the observer under the lock and calls the copy after the lock is gone, so an observer
// that takes inbound_hook_lock itself does not deadlock. With no observer set, the outcome is
// dropped.
void report(DashboardEngine& engine, const InboundOutcome& outcome) {
  std::function<void(const InboundOutcome&)> observer;
  {
    std::lock_guard guard(engine.inbound_hook_lock);
    observer = engine.inbound_observer;
  }
  if (observer) observer(outcome);
}

// Used for failures up to and including authentication. Later ones are only logged, because by
// then the observer has already been given the authenticated outcome for this connection.
void report_failure(DashboardEngine& engine, const transport::SocketAddress& peer, const CodeFailure& failure) {
  InboundOutcome outcome;
  outcome.code = failure.code;
  outcome.detail = failure.detail;
  outcome.actual_peer = peer;
  report(engine, outcome);
}

}  // namespace

asio::awaitable<void> run_accept_loop(std::shared_ptr<DashboardEngine> engine, transport::TlsListener listener,
                                      transport::ListenerControlReceiver control) {
  auto permits = transport::AsyncSemaphore::create(kHandshakePermits);
  for (;;) {
    // The wait can end with a control answer as well as a permit, so the loop still notices the
    // end of the control queue while every permit is out.
    auto outcome = co_await transport::acquire_handshake_permit(*permits, control);
    if (std::holds_alternative<transport::QueueEnded>(outcome)) co_return;
    if (std::holds_alternative<transport::SemaphoreClosed>(outcome)) {
      engine_log_static(*engine, "LISTENER accept_loop_stopped reason=handshake_permit_closed");
      co_return;
    }
    if (std::holds_alternative<transport::ListenerControlRequest>(outcome)) {
      // TODO(relay): rebind the listener on the requested port (restart requests come only
      // from the relay server's configuration). Until then the requester's wait runs out.
      continue;
    }
    auto permit = std::move(std::get<transport::AsyncSemaphore::Permit>(outcome));
    // Counted before the accept, so an accept that fails or is interrupted by a control request
    // counts too: one interrupted accept followed by one good one gives 2 attempts for one
    // connection.
    ++engine->accept_attempts;
    touch_listener_event(*engine);
    auto accepted = co_await transport::accept_tcp(listener, control);
    if (auto* stream = std::get_if<transport::TcpStream>(&accepted)) {
      // Taken before the spawn call because that call moves the stream away, and the order in
      // which arguments are evaluated is not fixed.
      auto executor = stream->executor();
      asio::co_spawn(executor,
                     handle_inbound_connection(engine, std::move(*stream), listener.acceptor(), std::move(permit)),
                     asio::detached);
    } else if (auto* error = std::get_if<transport::TransportError>(&accepted)) {
      // A failed accept does not end the loop: the permit is given back as it leaves scope and the
      // next round starts afresh.
      ++engine->inbound_failures;
      touch_listener_event(*engine);
      engine_log(*engine, "RECV accept_failed detail=" + transport::format_transport_error(*error));
    } else if (std::holds_alternative<transport::QueueEnded>(accepted)) {
      co_return;
    }
    // A control request during the accept: the permit goes back; handled as above.
  }
}

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<DashboardEngine> engine,
                                                transport::TcpStream stream, transport::ServerAcceptor acceptor,
                                                transport::AsyncSemaphore::Permit permit) {
  const auto peer = stream.peer_addr();
  // Common exit for failures before TLS is up. It captures the permit by reference and gives it
  // back first, then counts, logs and reports. The two throttled cases log a fixed text, while
  // other errors are logged each time with their detail.
  auto prefix_failed = [&](const transport::TransportError& error) {
    permit.release();
    ++engine->inbound_failures;
    touch_listener_event(*engine);
    if (error.kind == transport::TransportErrorKind::InvalidPrefix) {
      engine_log_throttled(*engine, "RELAY_SRV accept_invalid_magic", "RELAY_SRV accept_invalid_magic");
    } else if (transport::is_closed_before_handshake(error)) {
      engine_log_throttled(*engine, "RECV accept_closed_before_tls", "RECV accept_closed_before_tls");
    } else {
      engine_log(*engine, "RECV accept_failed detail=" + transport::format_transport_error(error));
    }
    report_failure(*engine, peer, transport_failure(error));
  };

  // Peeking leaves the byte in the stream, so the rendezvous reader or the TLS handshake still
  // sees its input from the start. The read that follows in the rendezvous branch gets the full
  // timeout again.
  auto first = co_await transport::peek_first_byte(stream, acceptor.handshake_timeout);
  if (!first) {
    stream.close();
    prefix_failed(first.error());
    co_return;
  }
  if (*first == 0x52) {
    auto token = co_await transport::read_relay_rendezvous_within(stream, acceptor.handshake_timeout);
    if (!token) {
      stream.close();
      prefix_failed(token.error());
      co_return;
    }
    // TODO(relay): pair the socket into its tunnel. This engine's relay server is never
    // enabled yet, so every rendezvous is answered with 0.
    permit.release();
    // Logged but neither counted as an inbound failure nor reported. The permit is already back,
    // so a peer that is slow to take the answer does not occupy a handshake slot.
    engine_log_throttled(*engine, "RELAY_SRV accept_when_disabled", "RELAY_SRV accept_when_disabled");
    (void)co_await transport::write_relay_ack_timeout(stream, 0, transport::kListenerIoTimeout);
    stream.close();
    co_return;
  }
  // 0x16 is the record type that opens a TLS handshake; any other byte left at this point is
  // refused as an invalid prefix.
  if (*first != 0x16) {
    stream.close();
    prefix_failed(transport::TransportError::invalid_prefix());
    co_return;
  }
  // The stream is moved into the handshake, so the failure branch has no socket to close here,
  // unlike the branches above.
  auto connection = co_await transport::accept_tls(std::move(stream), acceptor);
  if (!connection) {
    prefix_failed(connection.error());
    co_return;
  }
  ++engine->tls_accepted;
  touch_listener_event(*engine);
  engine_log(*engine, "RECV tcp_accepted actual_peer=" + peer.to_string());

  // A failure here does not touch inbound_failures, which counts accept, prefix and TLS failures.
  // The permit goes back when the coroutine returns.
  auto authenticated = co_await authenticate_as_server(*engine, *connection);
  if (!authenticated) {
    engine_log(*engine, "RECV session_failed code=" + authenticated.error().code);
    report_failure(*engine, peer, authenticated.error());
    co_return;
  }
  const auto peer_id = peer_id_text(authenticated->peer.device_id);
  engine_log(*engine, "RECV authenticated peer_id=" + peer_id + " actual_peer=" + peer.to_string() +
                          "; awaiting offer");
  // Reported before the first message is read, so the observer learns of the peer even if it hangs
  // up straight away.
  InboundOutcome outcome;
  outcome.authenticated = true;
  outcome.peer_id = peer_id;
  outcome.first_contact = authenticated->first_contact;
  outcome.actual_peer = peer;
  report(*engine, outcome);

  auto message = co_await transport::read_control_frame(*connection);
  if (!message) {
    const auto& error = message.error();
    // An end of stream while reading the frame prefix means the peer left between messages, which
    // is treated as a normal end. An end of stream in another read operation falls through to
    // session_failed.
    if (error.kind == transport::TransportErrorKind::Io && error.operation == transport::ops::read_control_prefix &&
        error.io.kind == IoErrorKind::UnexpectedEof) {
      // TODO(pairing): remember_qr_peer with the relayed flag clear.
      engine_log_throttled(*engine, "RECV closed_after_auth", "RECV closed_after_auth");
      co_return;
    }
    engine_log(*engine, "RECV session_failed code=" + std::string(error.code()));
    co_return;
  }
  if (auto advanced = protocol::advance_session_state(authenticated->state, *message); !advanced) {
    engine_log(*engine, "RECV session_failed code=" + std::string(advanced.error().code()));
    co_return;
  }
  // Given back before the wait for a receive permit, so sessions queued for that one do not use up
  // the handshake slots of new connections.
  permit.release();
  // TODO(relay): a RelayRegister goes to serve_relay_client.
  // TODO(sessions): run_receive_session under a receive-session permit.
  auto receive_permit = co_await engine->receive_session_permits->acquire();
  if (!receive_permit) {
    engine_log(*engine, "RECV session_failed code=" + std::string(codes::session_permit_closed));
    co_return;
  }
  engine_log(*engine, "RECV session_failed code=" + std::string(codes::receive_unavailable));
  (void)co_await transport::close_connection(*connection);
}

}  // namespace pelvane::ffi
