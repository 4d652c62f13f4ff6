// Relayed connections: the initiator's tunnel through a remote relay or this engine's own
// relay server, and the responder that a relay's offer starts.

#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/tunnel.hpp"

#include <openssl/rand.h>

#include <asio/this_coro.hpp>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/protocol/session_state.hpp"
#include "pelvane/receive/session.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/relay/server.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;
using TunnelResult = Result<transport::SecureConnection, std::string>;

transport::Duration seconds(std::chrono::seconds value) {
  return transport::Duration::from_secs(static_cast<std::uint64_t>(value.count()));
}

std::string elapsed_ms(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Fills the whole array and returns false if the random source fails; the contents must not be
// used then.
template <std::size_t N>
bool random_bytes(std::array<std::uint8_t, N>& out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// The stage names the step that was reached, "rdr1" for the rendezvous and "tls" for the
// handshake. The time runs from the start passed in, so a "tls" line includes the rendezvous.
std::string dial_line(std::string_view tunnel_id, std::string_view role, std::string_view peer,
                      Clock::time_point start, bool ok, std::string_view stage) {
  return "RELAY_CLI tunnel_dial tunnel_id=" + std::string(tunnel_id) + " role=" + std::string(role) +
         " peer=" + std::string(peer) + " rtt_ms=" + elapsed_ms(start) + " ok=" + (ok ? "true" : "false") +
         " stage=" + std::string(stage);
}

// Removes the waiter of an attempt that ends without the relay's answer: a dead waiter would
// swallow a later RelayTunnelReady of the same target.
struct RemoteWaiterGuard {
  Engine& engine;
  RelayDeviceId relay;
  RelayDeviceId target;
  // Several attempts can wait for the same target, so the id picks out this attempt's waiter and
  // leaves the others in place.
  std::array<std::uint8_t, 16> request_id;
  std::shared_ptr<OneShot<RelayTunnelAnswer>> slot;
  ~RemoteWaiterGuard() {
    slot->close();
    remove_relay_request_waiter(engine, relay, target, request_id);
  }
};

// Asks a remote relay for a tunnel over the control connection, waits for its token, then dials
// the relay a second time with that token and runs TLS over the new leg. Failures come back as
// plain codes for the caller to try the next route.
asio::awaitable<TunnelResult> remote_attempt(Engine& engine, const transport::ClientConnector& connector,
                                             const RelayRoute& route) {
  std::array<std::uint8_t, 16> request_id{};
  if (!random_bytes(request_id)) co_return fail(std::string(codes::relay_unavailable));
  auto slot = std::make_shared<OneShot<RelayTunnelAnswer>>();
  std::optional<RelayControlSender> sender;
  transport::SocketAddress address;
  {
    // The sender and the address are copied out, because the lock must not be held across the
    // awaits below.
    std::lock_guard guard(relay_runtime(engine).client_state);
    auto found = relay_runtime(engine).relay_connections.find(route.relay_device_id);
    if (found == relay_runtime(engine).relay_connections.end()) co_return fail(std::string("relay.not_found"));
    auto& entry = found->second;
    if (!entry.control_sender || !entry.connected_address) co_return fail(std::string(codes::relay_unavailable));
    sender = *entry.control_sender;
    address = *entry.connected_address;
    // Registered before the request is sent, so even an immediate answer finds its waiter. It
    // comes after the checks that can return early, which therefore leave nothing to clean up.
    entry.tunnel_waiters[route.peer_device_id].push_back({request_id, slot});
  }
  // From here on the guard removes the waiter on each way out, including when the coroutine is
  // destroyed while suspended.
  RemoteWaiterGuard guard{engine, route.relay_device_id, route.peer_device_id, request_id, slot};
  protocol::Envelope request;
  request.protocol_version = 1;
  request.message_type = protocol::MessageType::relay_tunnel_request;
  request.message_id = Bytes(request_id.begin(), request_id.end());
  request.session_id = request.message_id;
  request.payload = protocol::RelayTunnelRequest{Bytes(route.peer_device_id.begin(), route.peer_device_id.end())};
  if (!co_await sender->send(std::move(request))) co_return fail(std::string(codes::relay_unavailable));
  // The copied sender is let go before the wait, so this attempt does not hold on to the control
  // queue while nothing more is to be sent.
  sender.reset();
  const auto executor = co_await asio::this_coro::executor;
  const auto answer_deadline = transport::deadline_after(seconds(kRelayTunnelAnswerWait));
  auto answer = co_await slot->receive(answer_deadline);
  if (!answer) co_return fail(std::string("relay.tunnel_timeout"));
  // An answer without a ready part is a refusal, and the relay's own code is handed up unchanged.
  if (!answer->ready) co_return fail(std::move(answer->code));
  const auto& ready = *answer->ready;
  // The length comes from the remote relay, so it is checked before the bytes are copied into the
  // fixed-size token.
  if (ready.token.size() != 32) co_return fail(std::string("relay.invalid_token"));
  RelayTunnelToken token{};
  std::copy(ready.token.begin(), ready.token.end(), token.begin());

  const auto peer = short_device_id(route.peer_device_id);
  // The clock starts after the relay has answered, so the logged time covers the dial and not the
  // wait for the target.
  const auto start = Clock::now();
  auto leg = co_await transport::dial_relay_rendezvous(executor, address, token, seconds(kRelayRendezvousLimit),
                                                       seconds(kRelayRendezvousLimit));
  if (!leg) {
    engine_log(engine, dial_line(ready.tunnel_id, "initiator", peer, start, false, "rdr1"));
    co_return fail(std::string(leg.error().code()));
  }
  // The handshake runs with the peer at the far end of the tunnel, using the connector made for
  // that peer; the relay just passes its bytes.
  auto connection = co_await transport::connect_tls(std::move(leg).value(), connector);
  if (!connection) {
    engine_log(engine, dial_line(ready.tunnel_id, "initiator", peer, start, false, "tls"));
    co_return fail(std::string(connection.error().code()));
  }
  engine_log(engine, dial_line(ready.tunnel_id, "initiator", peer, start, true, "tls"));
  co_return std::move(connection).value();
}

void discard_local_tunnel(Engine& engine, const RelayTunnelToken& token, const std::string& tunnel_id) {
  // Declared ahead of the lock so that it is destroyed after the lock is released: letting go of
  // the reply function can close a slot. If the token or waiter is already gone, the erasures do
  // nothing.
  RelayTunnelReplySlot dropped;
  {
    std::lock_guard guard(relay_runtime(engine).server_state);
    relay_runtime(engine).tunnels_by_token.erase(token);
    if (auto found = relay_runtime(engine).tunnel_waiters.find(tunnel_id); found != relay_runtime(engine).tunnel_waiters.end()) {
      dropped = std::move(found->second);
      relay_runtime(engine).tunnel_waiters.erase(found);
    }
  }
}

// Closes the local slot once the relay server has let go of its reply function.
struct LocalSlotCloser {
  // Shared by all copies of the reply function; the slot closes when the last copy goes, whether
  // or not a leg was delivered.
  std::shared_ptr<OneShot<transport::TcpStream>> slot;
  ~LocalSlotCloser() { slot->close(); }
};

RelayTunnelReplySlot make_local_reply_slot(const std::shared_ptr<OneShot<transport::TcpStream>>& slot) {
  // Built in place: a temporary closer would close the slot on its way out.
  std::shared_ptr<LocalSlotCloser> closer(new LocalSlotCloser{slot});
  // The function holds the closer rather than the bare slot. When a waiter is dropped unanswered,
  // as on switching the server off, the slot is closed along with it.
  return [closer](transport::TcpStream leg) { closer->slot->send(std::move(leg)); };
}

// An abandoned or failed local attempt leaves no token or reply slot behind: 16 of them would
// keep the local relay busy for good.
struct LocalTunnelGuard {
  Engine& engine;
  RelayTunnelToken token;
  std::string tunnel_id;
  std::shared_ptr<OneShot<transport::TcpStream>> slot;
  ~LocalTunnelGuard() {
    // The slot is closed first, then the token and the waiter are removed. After a success the
    // relay may already have taken them, and removing them again is harmless.
    slot->close();
    discard_local_tunnel(engine, token, tunnel_id);
  }
};

// Does within this process what a relay does for others: reserves a token, offers it to the
// registered target over its control queue, and waits for the target's leg. That leg arrives
// through the reply function, not through a dial.
asio::awaitable<TunnelResult> local_attempt(Engine& engine, const transport::ClientConnector& connector,
                                            const RelayRoute& route) {
  auto& relay = relay_runtime(engine);
  auto tunnel_id = generate_tunnel_id();
  RelayTunnelToken token{};
  if (!tunnel_id || !random_bytes(token)) co_return fail(std::string(codes::relay_unavailable));
  // Carries two durations: one is told to the target in the offer, the other limits the local
  // wait.
  const auto expiry = relay_tunnel_expiry(relay);
  auto slot = std::make_shared<OneShot<transport::TcpStream>>();
  auto reply = make_local_reply_slot(slot);
  std::optional<RelayControlSender> target_queue;
  // Takes any reply function already stored under this tunnel id, so that it is destroyed after
  // the lock rather than under it.
  RelayTunnelReplySlot replaced;
  std::string refusal;
  {
    std::lock_guard guard(relay.server_state);
    auto target = relay.registered_clients.find(route.peer_device_id);
    if (!relay.server_enabled) {
      refusal = "relay.server_disabled";
    } else if (target == relay.registered_clients.end()) {
      // Tunnels held by id and those still waiting share one limit. If it is 16, then 10 of the
      // first and 6 of the second refuse the next attempt.
      refusal = "relay.peer_offline";
    } else if (relay.tunnels_by_id.size() + relay.tunnel_waiters.size() >= kRelayPendingTunnels) {
      refusal = "relay.busy";
    } else {
      target_queue = target->second.control_sender;
      // The token and the waiter are registered under the same lock as the checks, so the limit
      // still holds when they are added and no one can see the one without the other.
      relay.tunnels_by_token[token] = {TunnelTokenEntry::Kind::LocalWaiter, *tunnel_id, TunnelTokenEntry::Side::Initiator};
      auto& waiter = relay.tunnel_waiters[*tunnel_id];
      replaced = std::move(waiter);
      waiter = std::move(reply);
    }
  }
  replaced = nullptr;
  if (!refusal.empty()) co_return fail(std::move(refusal));
  // Created after the refusal test, since a refused attempt has registered nothing. All later
  // exits go through it.
  LocalTunnelGuard guard{engine, token, *tunnel_id, slot};
  auto session_id = generate_session_id();
  if (!session_id) co_return fail(std::string(codes::relay_unavailable));
  SessionMessageIds ids{*session_id, 1};
  protocol::RelayTunnelOffer offer;
  offer.token = Bytes(token.begin(), token.end());
  // The offer names this device as the peer, and the responder compares that id with the identity
  // it authenticates.
  const auto& own = engine.identity().device.device_id();
  offer.peer_device_id = Bytes(own.begin(), own.end());
  offer.expires_in_ms = expiry.offered_ms;
  offer.tunnel_id = *tunnel_id;
  auto offer_envelope = next_envelope(ids, std::move(offer), protocol::MessageType::relay_tunnel_offer);
  if (!target_queue || !co_await target_queue->send(std::move(offer_envelope))) {
    co_return fail(std::string("relay.peer_offline"));
  }
  target_queue.reset();
  const auto deadline = transport::deadline_after(transport::Duration::from_millis(expiry.wait_ms));
  auto leg = co_await slot->receive(deadline);
  // No leg within the wait is reported as a timeout; the guard then withdraws the token, so a late
  // arrival finds no entry for it.
  if (!leg) co_return fail(std::string("relay.tunnel_timeout"));
  auto connection = co_await transport::connect_tls(std::move(*leg), connector);
  if (!connection) co_return fail(std::string(connection.error().code()));
  co_return std::move(connection).value();
}

}  // namespace

// Tries the routes one at a time in the given order and returns the first connection that
// completes TLS. Being refused by one relay does not stop the search.
asio::awaitable<Result<transport::SecureConnection, EngineFailure>> open_relay_tunnel(
    Engine& engine, const transport::ClientConnector& connector, const PeerRoute& route) {
  // This is the reported code when the route list is empty and the loop never runs.
  std::string last(codes::relay_unavailable);
  for (const auto& relay : route.relay_routes) {
    engine_log(engine, "RELAY_ROUTE using_relay peer=" + short_device_id(relay.peer_device_id) +
                           " relay=" + relay_label(relay));
    std::optional<TunnelResult> attempt;
    // A route with a relay name goes through that remote relay; one without a name means this
    // engine's own relay server.
    if (relay.relay_name) {
      attempt.emplace(co_await remote_attempt(engine, connector, relay));
    } else {
      attempt.emplace(co_await local_attempt(engine, connector, relay));
    }
    if (*attempt) co_return std::move(*attempt).value();
    // Just the latest failure survives: "relay.busy" on the first route and "relay.tunnel_timeout"
    // on the second report the timeout.
    last = std::move(*attempt).error();
  }
  co_return fail(engine_failure("relay", last));
}

// The responder dials out to the relay but then takes the server's part in TLS and in
// authentication, since the initiator is the one connecting to it. After that it reads the first
// message and hands everything to the ordinary receive session.
asio::awaitable<void> accept_relayed_session(std::shared_ptr<Engine> engine, transport::SocketAddress relay,
                                             protocol::RelayTunnelOffer offer) {
  // The permit stays in this coroutine until the session ends, so relayed sessions count against
  // the same limit as the listener's. With none free the offer is dropped, and the initiator runs
  // into its timeout.
  auto permit = engine->listener.receive_permits->try_acquire();
  if (!permit) co_return;
  if (offer.token.size() != 32) co_return;
  // The peer id is optional: any other length is treated as unnamed, logged as "unknown", and
  // skips the identity comparison below.
  const bool named = offer.peer_device_id.size() == 32;
  RelayDeviceId offering{};
  if (named) std::copy(offer.peer_device_id.begin(), offer.peer_device_id.end(), offering.begin());
  const std::string peer = named ? short_device_id(offering) : std::string("unknown");
  // A reference into the offer, which is a by-value parameter and so lives as long as the
  // coroutine.
  const std::string& tunnel_id = offer.tunnel_id;
  RelayTunnelToken token{};
  std::copy(offer.token.begin(), offer.token.end(), token.begin());
  const auto start = Clock::now();
  const auto executor = co_await asio::this_coro::executor;
  auto leg = co_await transport::dial_relay_rendezvous(executor, relay, token, seconds(kRelayRendezvousLimit),
                                                       seconds(kRelayRendezvousLimit));
  if (!leg) {
    engine_log(*engine, dial_line(tunnel_id, "responder", peer, start, false, "rdr1"));
    co_return;
  }
  auto server_config = identity::build_server_tls_config(engine->identity().tls);
  if (!server_config) co_return;
  auto acceptor = transport::new_server_acceptor(transport::TlsConfig::from_ssl_ctx(server_config->native_handle()),
                                                 seconds(std::chrono::seconds(10)),
                                                 seconds(std::chrono::seconds(120)));
  if (!acceptor) co_return;
  auto connection = co_await transport::accept_tls(std::move(leg).value(), *acceptor);
  if (!connection) {
    engine_log(*engine, dial_line(tunnel_id, "responder", peer, start, false, "tls"));
    co_return;
  }
  engine_log(*engine, dial_line(tunnel_id, "responder", peer, start, true, "tls") + " skip_reverse_manual=true");
  const auto actual = connection->peer_addr().to_string();
  engine_log(*engine, "RECV tcp_accepted actual_peer=" + actual + " relayed=true");
  // The common start of the failure lines; each failure below appends its code.
  const std::string failed = "RECV session_failed relayed=true tunnel_id=" + tunnel_id + " code=";
  auto authenticated = co_await authenticate_as_server(*engine, *connection);
  if (!authenticated) {
    engine_log(*engine, failed + authenticated.error().code);
    co_return;
  }
  // The relay must not choose whom this device receives from: a named peer is checked.
  if (named && authenticated->peer.device_id != offering) {
    engine_log(*engine, failed + "identity.peer_changed");
    (void)co_await transport::close_connection(*connection);
    co_return;
  }
  engine_log(*engine, "RECV authenticated peer_id=" + peer_id_text(authenticated->peer.device_id) +
                          " actual_peer=" + actual + " relayed=true; awaiting offer");
  auto message = co_await transport::read_control_frame(*connection);
  if (!message) {
    const auto& error = message.error();
    // An end of stream while reading the very first prefix means the peer left after
    // authentication without sending anything. That is logged at a throttled rate and not as a
    // failed session.
    if (error.kind == transport::TransportErrorKind::Io && error.operation == transport::ops::read_control_prefix &&
        error.io.kind == IoErrorKind::UnexpectedEof) {
      engine_log_throttled(*engine, "RECV closed_after_auth", "RECV closed_after_auth");
      co_return;
    }
    engine_log(*engine, failed + std::string(error.code()));
    co_return;
  }
  // The message must be allowed in the state that authentication left behind. The state is
  // advanced here, before it is moved into the session, so the session starts from the state after
  // this message.
  if (auto advanced = protocol::advance_session_state(authenticated->state, *message); !advanced) {
    engine_log(*engine, failed + std::string(advanced.error().code()));
    co_return;
  }
  // The connection, the authentication result and the message are moved from here on, so the code
  // after the session uses just the prepared failure prefix and the session's own result.
  InboundSession input{engine, std::move(*connection), std::move(authenticated).value(),
                       std::move(message).value(), true};
  auto received = co_await run_receive_session(std::move(input));
  if (!received) engine_log(*engine, failed + received.error().code);
}

}  // namespace pelvane::ffi
