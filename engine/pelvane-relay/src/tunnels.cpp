// Tunnels of the local relay server: requests from registered clients, the tokens of both
// legs, expiry of half-open tunnels, and the rendezvous that pairs two legs into a splice or
// hands a leg to this engine's own waiting initiator.

#include <openssl/rand.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/context/spawn.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// The count is cast to unsigned, so a negative limit would wrap to a huge wait; callers pass
// limits of zero or more.
transport::Duration to_duration(std::chrono::milliseconds limit) {
  return transport::Duration::from_millis(static_cast<std::uint64_t>(limit.count()));
}

// An ErrorDetail for the requester, dropped when its queue is full or closed.
void reply_error(RelayControlSender& queue, SessionMessageIds& ids, const Bytes& related, std::string_view code,
                 protocol::ErrorCode number) {
  protocol::ErrorDetail error;
  error.code = number;
  error.message_key = std::string(code);
  // Errors sent from here are marked not retryable, the busy ones included.
  error.retryable = false;
  // Carries the id of the request being refused, so the requester can match the error to it.
  error.related_message_id = related;
  (void)queue.try_send(next_envelope(ids, std::move(error), protocol::MessageType::error_detail));
}

// RAND_bytes returns 1 on success; on any other result the token's bytes must not be used.
bool random_token(RelayTunnelToken& token) { return RAND_bytes(token.data(), static_cast<int>(token.size())) == 1; }

// The write result is ignored because the leg is closed either way, and the limit keeps a peer
// that does not read from holding the coroutine. The leg is taken by reference, so the awaiting
// caller has to keep it alive until this finishes.
asio::awaitable<void> answer_and_close(transport::TcpStream& leg, std::uint8_t answer) {
  (void)co_await write_rendezvous_ack(leg, to_duration(kRelayAckWriteLimit), answer);
  leg.close();
}

}  // namespace

// Hashes 16 random bytes and keeps the first 8 hex digits, which is 4 bytes of the hash. The id
// names the tunnel in maps, log lines and messages; a leg is matched by its token instead.
CodeResult<std::string> generate_tunnel_id() {
  std::array<std::uint8_t, 16> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return fail(code_failure(codes::random_failed));
  return to_hex(blake3(ByteView(seed.data(), seed.size()))).substr(0, 8);
}

// Gives two times: how long the relay itself waits, and what it tells the clients. A setting of 0
// to 50 ms waits 50, and 51 waits 51. A setting of 4294967296 is waited in full, but the offer
// falls back to 15000 because it would not fit 32 bits. The protocol maximum then caps the offer,
// so the cast loses nothing.
RelayTunnelExpiry relay_tunnel_expiry(const RelayRuntime& relay) {
  const std::uint64_t wait_ms = relay.tunnel_expiry_ms < 51 ? 50 : relay.tunnel_expiry_ms;
  const auto offered = std::min<std::uint64_t>(wait_ms > UINT32_MAX ? 15'000 : wait_ms, protocol::kMaxRelayTunnelExpiryMs);
  return {wait_ms, static_cast<std::uint32_t>(offered)};
}

// Call with server_state held, since it walks the live map. Paired and expired tunnels have left
// the map and no longer count against their requester.
std::size_t count_pending_tunnels_from(const std::map<std::string, PendingRelayTunnel>& tunnels,
                                       const RelayDeviceId& device_id) {
  std::size_t count = 0;
  for (const auto& [id, tunnel] : tunnels) {
    if (tunnel.requester_device_id == device_id) ++count;
  }
  return count;
}

// Decides under the lock, then logs and replies after releasing it. A granted request leaves two
// token entries and one tunnel record behind, starts the expiry task, and sends each side its own
// token.
void handle_relay_tunnel_request(const std::shared_ptr<Engine>& engine_handle, const RelayDeviceId& requester,
                                 const protocol::Envelope& request, RelayControlSender& requester_queue,
                                 SessionMessageIds& ids) {
  auto& engine = *engine_handle;
  auto& relay = relay_runtime(engine);
  const auto& target_bytes = std::get<protocol::RelayTunnelRequest>(request.payload).target_device_id;
  // Checked before the copy into the fixed-size id, which a longer input would overrun. A wrong
  // length gets no reply.
  if (target_bytes.size() != 32) return;
  RelayDeviceId target{};
  std::copy(target_bytes.begin(), target_bytes.end(), target.begin());
  auto tunnel_id = generate_tunnel_id();
  RelayTunnelToken initiator_token{};
  RelayTunnelToken responder_token{};
  // Nothing has been recorded yet, so a failure here can simply return; the requester hears
  // nothing.
  if (!tunnel_id || !random_token(initiator_token) || !random_token(responder_token)) return;
  engine_log(engine, "RELAY_TUN requested tunnel_id=" + *tunnel_id + " from=" + short_device_id(requester) +
                         " to=" + short_device_id(target));
  const auto expiry = relay_tunnel_expiry(relay);
  const std::uint64_t expiry_ms = expiry.wait_ms;
  const std::uint32_t expires_in_ms = expiry.offered_ms;
  const Bytes& related = request.message_id;
  // Folded per reason: a client that keeps asking for an offline peer must not flood the log.
  auto rejected = [&](std::string_view reason) {
    // The first text is the folding key and leaves out the tunnel id. With the id in it, each
    // request would have a key of its own and nothing would fold.
    engine_log_throttled(engine, "RELAY_TUN rejected reason=" + std::string(reason),
                         "RELAY_TUN rejected tunnel_id=" + *tunnel_id + " reason=" + std::string(reason));
  };

  if (target == requester) {
    return reply_error(requester_queue, ids, related, "relay.self_tunnel", protocol::ErrorCode::invalid_request);
  }
  // An early look that takes no permit. Capacity can run out before both legs arrive, so
  // accept_relay_rendezvous acquires the permit itself and may still refuse.
  if (relay.rendezvous_permits->available() == 0) {
    rejected("busy");
    return reply_error(requester_queue, ids, related, "relay.busy", protocol::ErrorCode::relay_busy);
  }
  enum class Outcome { server_off, target_offline, per_peer_limit, busy, granted } outcome;
  std::optional<RelayControlSender> target_queue;
  {
    // The checks and the inserts share one lock, so two requests cannot both take the last free
    // place.
    std::lock_guard guard(relay.server_state);
    auto target_entry = relay.registered_clients.find(target);
    if (!relay.server_enabled) {
      outcome = Outcome::server_off;
    } else if (target_entry == relay.registered_clients.end()) {
      outcome = Outcome::target_offline;
    } else if (count_pending_tunnels_from(relay.tunnels_by_id, requester) >= kRelayPendingPerRequester) {
      outcome = Outcome::per_peer_limit;
    } else if (relay.tunnels_by_id.size() + relay.tunnel_waiters.size() >= kRelayPendingTunnels) {
      // Relayed tunnels and this engine's own waiters count towards the same total.
      outcome = Outcome::busy;
    } else {
      using Entry = TunnelTokenEntry;
      // Both tokens and the record go in under this lock, so a leg that arrives early cannot find
      // a token without its tunnel.
      relay.tunnels_by_token[initiator_token] = {Entry::Kind::RelayedLeg, *tunnel_id, Entry::Side::Initiator};
      relay.tunnels_by_token[responder_token] = {Entry::Kind::RelayedLeg, *tunnel_id, Entry::Side::Responder};
      PendingRelayTunnel pending;
      pending.tunnel_id = *tunnel_id;
      pending.created_at = Clock::now();
      pending.requester_device_id = requester;
      pending.initiator_token = initiator_token;
      pending.responder_token = responder_token;
      relay.tunnels_by_id.insert_or_assign(*tunnel_id, std::move(pending));
      // Copied out because the map entry may be gone once the lock is released.
      target_queue = target_entry->second.control_sender;
      outcome = Outcome::granted;
    }
  }
  switch (outcome) {
    case Outcome::server_off:
      // A relay that is switched off gives the same answer as an offline peer, but without a log
      // line.
      return reply_error(requester_queue, ids, related, "relay.peer_offline", protocol::ErrorCode::relay_peer_offline);
    case Outcome::target_offline:
      rejected("target_offline");
      return reply_error(requester_queue, ids, related, "relay.peer_offline", protocol::ErrorCode::relay_peer_offline);
    case Outcome::per_peer_limit:
      rejected("per_peer_limit");
      return reply_error(requester_queue, ids, related, "relay.busy", protocol::ErrorCode::relay_busy);
    case Outcome::busy:
      rejected("busy");
      return reply_error(requester_queue, ids, related, "relay.busy", protocol::ErrorCode::relay_busy);
    case Outcome::granted:
      break;
  }
  if (auto executor = runtime_executor(engine)) {
    // The task owns a reference to the engine and its own copy of the id, as it outlives this
    // call.
    spawn_task(*executor, "expire_relay_tunnel",
               expire_relay_tunnel(engine_handle, *tunnel_id, std::chrono::milliseconds(expiry_ms)),
               relay_task_log(engine));
  }
  // The target gets the responder token and the requester's id; the requester gets the initiator
  // token and the target's id. The token later tells which side a connection belongs to. If either
  // message is dropped, the tunnel stays half-open until it expires.
  protocol::RelayTunnelOffer offer;
  offer.token = Bytes(responder_token.begin(), responder_token.end());
  offer.peer_device_id = Bytes(requester.begin(), requester.end());
  offer.expires_in_ms = expires_in_ms;
  offer.tunnel_id = *tunnel_id;
  if (target_queue) {
    (void)target_queue->try_send(next_envelope(ids, std::move(offer), protocol::MessageType::relay_tunnel_offer));
  }
  protocol::RelayTunnelReady ready;
  ready.token = Bytes(initiator_token.begin(), initiator_token.end());
  ready.peer_device_id = Bytes(target.begin(), target.end());
  ready.expires_in_ms = expires_in_ms;
  ready.tunnel_id = *tunnel_id;
  (void)requester_queue.try_send(next_envelope(ids, std::move(ready), protocol::MessageType::relay_tunnel_ready));
}

// Pairing does not cancel this task. It sleeps its full time and then looks whether the tunnel is
// still there.
asio::awaitable<void> expire_relay_tunnel(std::shared_ptr<Engine> engine, std::string tunnel_id,
                                          std::chrono::milliseconds expiry) {
  asio::steady_timer timer(co_await asio::this_coro::executor, expiry);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto& relay = relay_runtime(*engine);
  std::optional<PendingRelayTunnel> tunnel;
  {
    std::lock_guard guard(relay.server_state);
    auto found = relay.tunnels_by_id.find(tunnel_id);
    // Pairing already took the record, so there is nothing to clean up.
    if (found == relay.tunnels_by_id.end()) co_return;
    // Moved out so that the legs are answered after the lock is released; the mutex must not be
    // held across a co_await.
    tunnel = std::move(found->second);
    relay.tunnels_by_id.erase(found);
    // The token of a leg that has arrived is already gone, and erasing it again does nothing. A
    // leg arriving after this is turned away as unknown or expired.
    relay.tunnels_by_token.erase(tunnel->initiator_token);
    relay.tunnels_by_token.erase(tunnel->responder_token);
  }
  const bool initiator = tunnel->initiator_leg.has_value();
  const bool responder = tunnel->responder_leg.has_value();
  const char* arrived = initiator && responder ? "both"
                        : initiator            ? "initiator_only"
                        : responder            ? "responder_only"
                                               : "none";
  // Answer 0 tells the waiting leg that no tunnel will come; a successful pairing sends 1.
  if (initiator) co_await answer_and_close(*tunnel->initiator_leg, 0);
  if (responder) co_await answer_and_close(*tunnel->responder_leg, 0);
  engine_log(*engine, "RELAY_TUN expired tunnel_id=" + tunnel_id + " arrived=" + arrived);
}

asio::awaitable<transport::TransportResult<void>> write_rendezvous_ack(transport::TcpStream& leg,
                                                                       transport::Duration limit, std::uint8_t answer) {
  co_return co_await transport::write_relay_ack_timeout(leg, answer, limit);
}

// Takes a connection that presents a token and finds what the token stands for: a relayed tunnel
// or a local waiter. The first leg of a tunnel is parked, and the second one carries on here to
// the splice.
asio::awaitable<void> accept_relay_rendezvous(std::shared_ptr<Engine> engine, transport::TcpStream leg,
                                              RelayTunnelToken token) {
  auto& relay = relay_runtime(*engine);
  // Starting as unmatched covers an unknown token as well as one whose tunnel record is gone.
  enum class Decision { server_off, unmatched, local, waiting, paired } decision = Decision::unmatched;
  RelayTunnelReplySlot slot;
  std::optional<PendingRelayTunnel> paired;
  {
    std::lock_guard guard(relay.server_state);
    if (!relay.server_enabled) {
      decision = Decision::server_off;
    } else if (auto entry = relay.tunnels_by_token.find(token); entry != relay.tunnels_by_token.end()) {
      const auto found = entry->second;
      // A token works once: a second connection presenting it is unmatched. The entry was copied
      // first because erasing invalidates the iterator.
      relay.tunnels_by_token.erase(entry);
      if (found.kind == TunnelTokenEntry::Kind::LocalWaiter) {
        decision = Decision::local;
        if (auto waiter = relay.tunnel_waiters.find(found.tunnel_id); waiter != relay.tunnel_waiters.end()) {
          slot = std::move(waiter->second);
          relay.tunnel_waiters.erase(waiter);
        }
      } else if (auto tunnel = relay.tunnels_by_id.find(found.tunnel_id); tunnel != relay.tunnels_by_id.end()) {
        auto& record = tunnel->second;
        (found.side == TunnelTokenEntry::Side::Initiator ? record.initiator_leg : record.responder_leg) = std::move(leg);
        if (record.initiator_leg && record.responder_leg) {
          // Taking the record out under the lock settles the race with the expiry task, which then
          // finds nothing.
          paired = std::move(record);
          relay.tunnels_by_id.erase(tunnel);
          decision = Decision::paired;
        } else {
          decision = Decision::waiting;
        }
      }
    }
  }
  switch (decision) {
    case Decision::server_off:
      engine_log_throttled(*engine, "RELAY_SRV accept_when_disabled", "RELAY_SRV accept_when_disabled");
      co_return co_await answer_and_close(leg, 0);
    case Decision::unmatched:
      engine_log_throttled(*engine, "RELAY_TUN unknown_or_expired_token",
                           "RELAY_TUN rejected reason=unknown_or_expired_token");
      co_return co_await answer_and_close(leg, 0);
    case Decision::waiting:
      co_return;  // parked in its tunnel record until the other leg or the expiry comes
    case Decision::local: {
      // The token matched but its waiter had already left, so the slot is empty and the leg is
      // refused.
      if (!slot) co_return co_await answer_and_close(leg, 0);
      // The answer goes out before the stream is handed over, so the waiter receives a leg that
      // has already been acknowledged.
      auto written = co_await write_rendezvous_ack(leg, to_duration(kRelayAckWriteLimit), 1);
      if (!written) {
        leg.close();
        co_return;
      }
      slot(std::move(leg));
      co_return;
    }
    case Decision::paired:
      break;
  }
  auto& a = *paired->initiator_leg;
  auto& c = *paired->responder_leg;
  // Permits are taken at pairing, so a parked leg uses up no splice capacity.
  auto permit = relay.rendezvous_permits->try_acquire();
  if (!permit) {
    (void)co_await write_rendezvous_ack(a, to_duration(kRelayAckWriteLimit), 0);
    (void)co_await write_rendezvous_ack(c, to_duration(kRelayAckWriteLimit), 0);
    engine_log(*engine, "RELAY_TUN rejected tunnel_id=" + paired->tunnel_id + " reason=busy");
    a.close();
    c.close();
    co_return;
  }
  // Measured from the grant to the arrival of the second leg, before the answers are written.
  const auto wait_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paired->created_at).count();
  using namespace asio::experimental::awaitable_operators;
  // Both writes run at the same time and both results are awaited, so one slow leg does not hold
  // up the other's answer.
  auto [first, second] = co_await (write_rendezvous_ack(a, to_duration(kRelayAckWriteLimit), 1) &&
                                   write_rendezvous_ack(c, to_duration(kRelayAckWriteLimit), 1));
  if (!first || !second) {
    // No splice will run, so the capacity goes back.
    permit->release();
    a.close();
    c.close();
    co_return;
  }
  const auto free = relay.rendezvous_permits->available();
  // This tunnel's permit is already taken, so the first active tunnel reports 1. The comparison
  // keeps the unsigned subtraction from wrapping.
  const auto active = free >= kRelaySplicePermits ? 0 : kRelaySplicePermits - free;
  engine_log(*engine, "RELAY_TUN paired tunnel_id=" + paired->tunnel_id + " wait_ms=" + std::to_string(wait_ms) +
                          " active_tunnels=" + std::to_string(active));
  // Fetched before the stream is moved into the splice.
  auto executor = a.executor();
  // Streams and permit move into the task, so the capacity stays taken after this coroutine
  // returns.
  spawn_task(executor, "splice_relay_tunnel",
             splice_relay_tunnel(engine, std::move(a), std::move(c), paired->tunnel_id, std::move(*permit)),
             relay_task_log(*engine));
}

}  // namespace pelvane::ffi
