/*
 * Runs pairing handshakes with known peers and records the result. A handshake races the target's
 * candidate addresses, authenticates over the connection that wins, closes it and hands the peer
 * to save_paired_device. It can be started in the background with spawn_pair_handshake or as a
 * batch that blocks with run_probe_reconnects; both go through the same logged handshake and
 * differ in the reconnect flag. remember_qr_peer covers the opposite direction, where the peer
 * connected to this side.
 */
#include "pelvane/session/pairing.hpp"

#include <mutex>
#include <condition_variable>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/race.hpp"

namespace pelvane::ffi {
namespace {

// Takes its arguments by value so that they live in the coroutine's own frame: the handshake below
// holds only references to them across its suspensions.
asio::awaitable<void> run_pair_task(std::shared_ptr<Engine> engine, std::string target_id, PeerRoute target,
                                    bool reconnect) {
  (void)co_await run_logged_pair_handshake(*engine, target_id, target, reconnect);
}

}  // namespace

// Returns at once, and the outcome shows only in the log and the saved state. Without a runtime
// nothing is started.
void spawn_pair_handshake(const std::shared_ptr<Engine>& engine, std::string target_id, PeerRoute target) {
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard guard(engine->runtime.lock);
    runtime = engine->runtime.runtime;
  }
  if (!runtime) return;
  spawn_task(asio::make_strand(runtime->executor()), "run_pair_handshake",
                 run_pair_handshake(engine, std::move(target_id), std::move(target)), engine_spawn_log(engine));
}

// Starts the batch side by side, each handshake on its own strand, and blocks until the last has
// finished. The wait has no time limit, so a call from a thread the runtime needs to run these
// handshakes would not return.
void run_probe_reconnects(const std::shared_ptr<Engine>& engine,
                          std::vector<std::pair<std::string, PeerRoute>> batch) {
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard guard(engine->runtime.lock);
    runtime = engine->runtime.runtime;
  }
  if (!runtime || batch.empty()) return;
  struct Waiter {
    std::mutex lock;
    std::condition_variable all_done;
    std::size_t remaining = 0;
  };
  auto waiter = std::make_shared<Waiter>();
  // Set to the full size before the first start. Counting up inside the loop could reach 0 early
  // if one handshake ended before the next began.
  waiter->remaining = batch.size();
  for (auto& [target_id, target] : batch) {
    asio::co_spawn(asio::make_strand(runtime->executor()),
                   run_pair_reconnect_handshake(engine, std::move(target_id), std::move(target)),
                   [waiter](std::exception_ptr) {
                     // Runs after a throw as well, and the exception is dropped: what counts is
                     // that the handshake is over. A batch of 3 goes 2, 1, 0, and the last one
                     // wakes the waiter.
                     std::lock_guard guard(waiter->lock);
                     if (--waiter->remaining == 0) waiter->all_done.notify_all();
                   });
  }
  std::unique_lock guard(waiter->lock);
  waiter->all_done.wait(guard, [&] { return waiter->remaining == 0; });
}

asio::awaitable<void> run_pair_handshake(std::shared_ptr<Engine> engine, std::string target_id,
                                         PeerRoute target) {
  return run_pair_task(std::move(engine), std::move(target_id), std::move(target), false);
}

asio::awaitable<void> run_pair_reconnect_handshake(std::shared_ptr<Engine> engine, std::string target_id,
                                                   PeerRoute target) {
  return run_pair_task(std::move(engine), std::move(target_id), std::move(target), true);
}

// Adds only the log line; the result is passed on unchanged, failure included.
asio::awaitable<CodeResult<PairedPeer>> run_logged_pair_handshake(Engine& engine,
                                                                  const std::string& target_id,
                                                                  const PeerRoute& target, bool reconnect) {
  auto paired = co_await pair_handshake(engine, target_id, target, reconnect);
  if (!paired) {
    engine_log(engine, std::string(reconnect ? "PAIR reconnect_handshake_failed" : "PAIR handshake_failed") +
                           " target_id=" + target_id + " code=" + paired.error().code);
  }
  co_return paired;
}

// The steps depend on each other: the race picks the address, authentication shows who answers
// there, and only then is the device saved. A failure before that point saves nothing.
asio::awaitable<CodeResult<PairedPeer>> pair_handshake(Engine& engine, const std::string& target_id,
                                                       const PeerRoute& target, bool reconnect) {
  auto connector = build_peer_connector(engine);
  if (!connector) co_return fail(std::move(connector).error());
  auto raced = co_await race_connection_candidates(*connector, target.candidates);
  if (!raced) co_return fail(code_failure(raced.error().failure.code));
  auto& connection = *raced;
  // Read while the connection is still open; it is closed before the address is used for
  // forgetting or saving.
  const auto address = connection.peer_addr();
  // Pairing keeps its own record of the peer: nothing goes to the trust store or devices.
  auto peer = co_await authenticate_as_client(engine, connection, target.expected_peer, std::nullopt, false);
  (void)co_await transport::close_connection(connection);
  if (!peer) {
    // On a reconnect, an answer from some other peer means this saved address is out of date, so
    // it is forgotten. Other failures, such as a broken connection, say nothing about who lives
    // there and leave it alone. A first pairing does not remove addresses.
    if (reconnect && peer.error().code == codes::peer_not_at_address) {
      forget_paired_address(engine, target_id, address);
    }
    co_return fail(code_failure(peer.error().code));
  }
  // A reconnect keeps the origin the device was stored with, while a pairing started here marks it
  // as added.
  save_paired_device(engine, target_id, peer->peer.device_id, peer->display_name, peer->platform, address,
                     reconnect ? SaveOrigin::keep_stored : SaveOrigin::added);
  co_return PairedPeer{peer->peer.device_id, address};
}

// Saves a peer that connected to this side, so that it can be reached later in the other
// direction. Without a reported listen port there is no address to call back, and nothing is
// saved.
void remember_qr_peer(Engine& engine, bool relayed, const transport::SocketAddress& remote,
                      const AuthenticatedPeer& peer) {
  // Through a relay the remote address is the relay's.
  if (relayed || !peer.listen_port) return;
  auto address = remote;
  // The remote port is merely the one the peer's outgoing connection used. A peer seen from port
  // 50000 that reports 4000 is saved with 4000.
  address.port = *peer.listen_port;
  address.flowinfo = 0;
  address.scope_id = 0;
  const auto& device_id = peer.peer.device_id;
  // The fallback id serves as the route key too, so save_paired_device writes the route under that
  // one name.
  save_paired_device(engine, qr_fallback_id(device_id), device_id, peer.display_name, peer.platform, address,
                     SaveOrigin::reverse);
}

}  // namespace pelvane::ffi
