// The relay client task of one saved relay: connect, authenticate, register, keep the peer
// list, answer tunnel messages, and reconnect with a back-off when anything fails.

#include "pelvane/relay/client.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/race.hpp"
#include "pelvane/session/send_connect.hpp"
#include "registration.hpp"
#include "pelvane/context/spawn.hpp"

namespace pelvane::ffi {
namespace {

using Ticket = transport::BroadcastSignal::Ticket;

// Codes for which run_client_round waits for a wake-up or a stop instead of a timer. It handles
// "relay.not_supported" itself before asking here, so in that loop only the blocked and the two
// join code answers count as permanent.
bool is_permanent_failure(std::string_view code) {
  return code == "relay.not_supported" || code == "relay.blocked" || code == "relay.join_code_invalid" ||
         code == "relay.join_code_required";
}

// Stays at UINT64_MAX instead of wrapping to 0, which would send the retry table back to its first
// delay. 4 becomes 5, UINT64_MAX stays as it is.
std::uint64_t saturating_increment(std::uint64_t value) { return value == UINT64_MAX ? value : value + 1; }

// Runs `change` on the relay's entry when it still belongs to this task; false otherwise.
template <class F>
bool with_own_entry(RelayRuntime& relay, const RelayDeviceId& id, std::uint64_t generation, F&& change) {
  std::lock_guard guard(relay.client_state);
  auto found = relay.relay_connections.find(id);
  // An entry with the same id but another generation belongs to a different task, so it counts as
  // missing and `change` never touches it.
  if (found == relay.relay_connections.end() || found->second.generation != generation) return false;
  // `change` runs with client_state held. Callers use it to edit or copy the entry and leave
  // logging, publishing and answering waiters until it has returned.
  change(found->second);
  return true;
}

// Takes the waiter of `request_id` out of any queue of the relay's entry (any generation).
std::shared_ptr<OneShot<RelayTunnelAnswer>> take_waiter_by_request(RelayRuntime& relay, const RelayDeviceId& id,
                                                                        ByteView request_id) {
  std::lock_guard guard(relay.client_state);
  auto found = relay.relay_connections.find(id);
  if (found == relay.relay_connections.end()) return nullptr;
  auto& queues = found->second.tunnel_waiters;
  for (auto queue = queues.begin(); queue != queues.end(); ++queue) {
    auto& waiters = queue->second;
    auto hit = std::find_if(waiters.begin(), waiters.end(), [&](const RelayTunnelWaiter& waiter) {
      // The four-iterator form compares lengths as well, so an id of another length, which may
      // come straight from a received message, simply does not match.
      return std::equal(waiter.request_id.begin(), waiter.request_id.end(), request_id.begin(), request_id.end());
    });
    if (hit == waiters.end()) continue;
    // Copied out before the erase, which invalidates `hit` and destroys the waiter that holds the
    // slot.
    auto slot = hit->slot;
    waiters.erase(hit);
    // A peer without waiters keeps no empty queue. Erasing here invalidates `queue`, which is
    // harmless only because the function returns right after it.
    if (waiters.empty()) queues.erase(queue);
    return slot;
  }
  return nullptr;
}

// The oldest waiter for `peer` that still waits; waiters nobody awaits are dropped on the way.
std::shared_ptr<OneShot<RelayTunnelAnswer>> take_oldest_waiter(RelayRuntime& relay, const RelayDeviceId& id,
                                                                    const RelayDeviceId& peer) {
  std::lock_guard guard(relay.client_state);
  auto found = relay.relay_connections.find(id);
  if (found == relay.relay_connections.end()) return nullptr;
  auto& queues = found->second.tunnel_waiters;
  auto queue = queues.find(peer);
  if (queue == queues.end()) return nullptr;
  std::shared_ptr<OneShot<RelayTunnelAnswer>> slot;
  while (!queue->second.empty() && !slot) {
    // Takes waiters from the front, where the oldest one stands. With a closed, an open and
    // another open waiter, the first is dropped, the second is returned and the third stays for
    // the next answer.
    auto front = std::move(queue->second.front());
    queue->second.pop_front();
    if (!front.slot->closed()) slot = std::move(front.slot);
  }
  if (queue->second.empty()) queues.erase(queue);
  return slot;
}

// Saves the row only while this client's entry is still the relay's: a removal erases the entry
// before it deletes the row under the storage lock, so checking under that lock keeps a removed
// relay from coming back.
asio::awaitable<CodeResult<bool>> save_relay_row(Engine& engine, storage::SavedRelayRow row,
                                                 std::uint64_t generation) {
  return run_blocking<bool>(engine, [&engine, row = std::move(row), generation]() -> CodeResult<bool> {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return fail(code_failure("storage.open_failed"));
    // Takes client_state while storage.lock is held. Code that needs both must keep this order, so
    // nothing may wait for storage.lock while holding client_state. The result false means
    // skipped, which is not the same as a storage failure.
    if (!with_own_entry(relay_runtime(engine), row.relay_device_id, generation, [](RelayConnection&) {})) return false;
    auto saved = engine.storage.repository->upsert_saved_relay(row);
    if (!saved) return fail(code_failure(saved.error().code()));
    return true;
  });
}

// Ends the control loop's pending read when `stop` fires; `ended` ends the watch.
asio::awaitable<void> watch_stop(Ticket stopped, std::shared_ptr<RelayDisconnectSignal> ended,
                                 std::shared_ptr<RelayDisconnectSignal> stop_seen,
                                 std::shared_ptr<transport::ConnectionCore> core) {
  // Subscribes before looking at fired(): an end that comes between the two lines is then still
  // caught by the ticket, and one that came earlier is caught by the check.
  auto finished = ended->subscribe(co_await asio::this_coro::executor);
  if (ended->fired()) co_return;
  if (!co_await transport::wait_either(stopped, finished)) co_return;
  // Set before the abort, so the control loop finds the flag whether its read fails or had just
  // completed with a message.
  stop_seen->fire();
  transport::abort_connection(core);
}

// Closes the connection and fails at the stage "register".
asio::awaitable<Result<RelayRegistration, RelayAttemptFailure>> refuse_registration(
    transport::SecureConnection& connection, std::string_view code) {
  // The code is copied before the close suspends. The outcome of the close is ignored, so the
  // caller learns why registration was refused and not how the closing went.
  RelayAttemptFailure failure{"register", std::string(code)};
  (void)co_await transport::close_connection(connection);
  co_return fail(std::move(failure));
}

// Tells run_client_round whether the relay's entry was still this task's when the connection
// ended: if it was, another attempt follows, otherwise the task is finished.
struct LoopEnd {
  bool entry_gone = false;  // the task ends
};

// The registered connection until it ends. Runs on the connection's strand, with its heartbeat
// writer and stop watch: OpenSSL's session and the socket's descriptor take one caller at a time,
// and an abort must not close the descriptor under a write that is about to use it.
// `runtime` starts the offered sessions, each on a strand of its own.
asio::awaitable<LoopEnd> run_registered(std::shared_ptr<Engine> engine_handle, asio::any_io_executor runtime,
                                        RelayRegistration registration,
                                        const std::shared_ptr<transport::BroadcastSignal>& stop,
                                        const RelayDeviceId& relay_id, std::uint64_t generation,
                                        const std::string& label, const RelayClientTimings& timings) {
  auto& engine = *engine_handle;
  auto& relay = relay_runtime(engine);
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the entry is claimed below, so that a stop fired from here on is remembered
  // by the ticket until watch_stop waits on it.
  auto stopped = stop->subscribe(executor);
  auto [queue, queue_end] = make_relay_control_queue();
  const auto address = registration.address;
  const bool own = with_own_entry(relay, relay_id, generation, [&](RelayConnection& entry) {
    // An empty name means that the relay gave none, and the name already in the entry stays.
    if (!registration.display_name.empty()) entry.display_name = registration.display_name;
    entry.connected = true;
    entry.connected_address = address;
    entry.last_error.clear();
    entry.peers = registration.peers;
    // Stores a copy, so the queue now counts two senders: this one and the local `queue`, which is
    // given up once the setup is done.
    entry.control_sender = queue;
    // Moves the address that worked to the front without leaving a duplicate: saved A, B, C with a
    // connection over C becomes C, A, B. The resize then cuts from the back, so the address in use
    // is never the one lost.
    std::erase_if(entry.addresses, [&](const auto& a) { return a == address; });
    entry.addresses.insert(entry.addresses.begin(), address);
    if (entry.addresses.size() > kRelayAddressLimit) entry.addresses.resize(kRelayAddressLimit);
  });
  if (!own) {
    (void)co_await transport::close_connection(*registration.connection);
    // The entry went away while the connection was being set up. Nothing has been stored or
    // started yet, so closing the connection is all the cleanup needed.
    co_return LoopEnd{true};
  }
  std::vector<std::string> texts;
  std::string saved_name;
  {
    // Copies the merged values, and the lock is released before the save, which takes storage.lock
    // first. This lookup ignores the generation, because save_relay_row checks it again and skips
    // the row if the entry has changed hands.
    std::lock_guard guard(relay.client_state);
    if (auto found = relay.relay_connections.find(relay_id); found != relay.relay_connections.end()) {
      texts = socket_addrs_to_strings(found->second.addresses);
      saved_name = found->second.display_name;
    }
  }
  storage::SavedRelayRow row{relay_id, std::move(saved_name), std::move(texts), now_unix_ms()};
  (void)co_await save_relay_row(engine, std::move(row), generation);
  // The logged count is the number of peers the acknowledgement listed, including those dropped
  // for an id of the wrong length.
  engine_log(engine, "RELAY_CLI connected relay=" + label + " peers=" + std::to_string(registration.ack_peer_count));
  rebuild_relay_peer_devices(engine);

  auto shared = transport::share_connection(std::move(*registration.connection));
  // Kept apart from both halves so that watch_stop and the cleanup can abort the connection while
  // the writer task owns one half and this loop reads from the other.
  auto core = shared.reader.share_core();
  // Taken before the receiving end moves into the writer task. It is how the cleanup below can
  // still close the queue.
  auto queue_state = queue_end.state();
  spawn_task(executor, "relay_heartbeat_writer",
             relay_heartbeat_writer(std::move(shared.writer), std::move(queue_end), registration.session_id,
                                    timings.heartbeat_period),
             relay_task_log(engine));
  auto ended = std::make_shared<RelayDisconnectSignal>();
  auto stop_seen = std::make_shared<RelayDisconnectSignal>();
  // A stop that came before the watch began: the entry is gone already.
  const bool still_own = with_own_entry(relay, relay_id, generation, [](RelayConnection&) {});
  if (still_own) {
    spawn_task(executor, "watch_stop", watch_stop(std::move(stopped), ended, stop_seen, core), relay_task_log(engine));
  }
  // Without this the sender count could not reach zero while the loop runs, even after the entry
  // had given up its own sender.
  queue = RelayControlSender(nullptr);  // the entry holds the live sending end

  // Continues from the state the registration reached, since advance_session_state judges every
  // message by what came before it.
  auto state = registration.state;
  const auto limit = transport::Duration::from_millis(static_cast<std::uint64_t>(timings.read_limit.count()));
  while (still_own && !stop_seen->fired()) {
    auto read = co_await transport::read_control_on_reader(shared.reader, limit);
    if (!read || stop_seen->fired()) break;
    // A message that does not fit the session's state ends the connection. It is checked before
    // the payload is looked at, so no branch below acts on such a message.
    if (!protocol::advance_session_state(state, *read)) break;
    auto& payload = read->payload;
    if (auto* error = std::get_if<protocol::ErrorDetail>(&payload)) {
      // An error that names no request cannot be matched to a waiter. It is passed over and the
      // connection goes on.
      if (!error->related_message_id) continue;
      // An error is matched by request id, whereas a ready message below is matched by peer and
      // goes to that peer's oldest open waiter.
      if (auto slot = take_waiter_by_request(relay, relay_id, *error->related_message_id)) {
        slot->send(RelayTunnelAnswer{std::nullopt, error->message_key});
      }
    } else if (auto* sync = std::get_if<protocol::RelayPeerSync>(&payload)) {
      auto peers = collect_relay_peer_infos(sync->peers);
      // Counted before the lambda moves the list into the entry.
      const auto total = peers.size();
      // Each sync replaces the whole list, so a peer it no longer names disappears. If the entry
      // is no longer this task's, the loop ends and the cleanup reports it gone.
      if (!with_own_entry(relay, relay_id, generation, [&](RelayConnection& entry) { entry.peers = std::move(peers); })) {
        break;
      }
      const std::size_t visible = rebuild_relay_peer_devices(engine);
      engine_log(engine, "RELAY_CLI peer_sync relay=" + label + " total=" + std::to_string(total) +
                             " visible_relayed=" + std::to_string(visible) +
                             " deduped_direct=" + std::to_string(total > visible ? total - visible : 0));
    } else if (auto* ready = std::get_if<protocol::RelayTunnelReady>(&payload)) {
      // Checked before the copy into the fixed-size id, which would otherwise run past its end or
      // leave part of it zero.
      if (ready->peer_device_id.size() != 32) continue;
      RelayDeviceId peer{};
      std::copy(ready->peer_device_id.begin(), ready->peer_device_id.end(), peer.begin());
      if (auto slot = take_oldest_waiter(relay, relay_id, peer)) slot->send(RelayTunnelAnswer{*ready, {}});
    } else if (auto* offer = std::get_if<protocol::RelayTunnelOffer>(&payload)) {
      // Runs as a task of its own, so this loop keeps reading control messages while the session
      // is being accepted and served.
      spawn_task(asio::make_strand(runtime), "accept_relayed_session",
                 accept_relayed_session(engine_handle, address, std::move(*offer)), relay_task_log(engine));
    }
  }

  // Releases the helper tasks: `ended` lets watch_stop return, the closed queue ends the heartbeat
  // writer, and the abort breaks off a write still under way.
  ended->fire();
  stop_relay_control_queue(queue_state);
  transport::abort_connection(core);
  // Waiters are moved out under the lock and answered after it is released.
  std::map<RelayDeviceId, std::deque<RelayTunnelWaiter>> waiters;
  const bool found = with_own_entry(relay, relay_id, generation, [&](RelayConnection& entry) {
    entry.connected = false;
    entry.connected_address.reset();
    entry.control_sender.reset();
    entry.peers.clear();
    waiters = std::move(entry.tunnel_waiters);
    // A moved-from map is valid but its content is unspecified, so it is cleared to be certain
    // that no waiter is answered twice.
    entry.tunnel_waiters.clear();
  });
  // Every request still open on this connection gets an answer now, because no reply can arrive
  // over it any more.
  for (auto& [peer, queue_of_peer] : waiters) {
    for (auto& waiter : queue_of_peer) waiter.slot->send(RelayTunnelAnswer{std::nullopt, "relay.disconnected"});
  }
  // The entry's peers were just cleared, so the device list has to be built again without them.
  rebuild_relay_peer_devices(engine);
  co_return LoopEnd{!found};
}

}  // namespace

// The words this device announces when it registers. The relay word depends on the server setting
// at the time of the call, so switching the server shows up at the next registration.
std::vector<std::string> relay_register_capabilities(Engine& engine) {
  std::vector<std::string> words = {std::string(protocol::kCapabilityTls), std::string(protocol::kCapabilityBlake3),
                                    std::string(protocol::kCapabilityFiles), std::string(protocol::kCapabilityResume),
                                    std::string(protocol::kCapabilityPlatform)};
  if (relay_server_enabled(engine)) words.emplace_back(protocol::kCapabilityRelay);
  return words;
}

// Keeps the order received and skips peers whose id is not 32 bytes long: three peers, one of them
// with a 20-byte id, give two records. The result can therefore be shorter than the list in the
// message.
std::vector<RelayPeerRecord> collect_relay_peer_infos(const std::vector<protocol::RelayPeerInfo>& peers) {
  std::vector<RelayPeerRecord> out;
  for (const auto& peer : peers) {
    if (peer.device_id.size() != 32) continue;
    RelayPeerRecord record;
    std::copy(peer.device_id.begin(), peer.device_id.end(), record.device_id.begin());
    record.display_name = peer.display_name;
    record.platform = peer.platform;
    record.capabilities = peer.capabilities;
    out.push_back(std::move(record));
  }
  return out;
}

// Withdraws one request without answering it. It does nothing if the entry, the queue or the
// waiter is already gone, as happens when an answer or a disconnect took the waiter first. Other
// requests to the same target stay queued.
void remove_relay_request_waiter(Engine& engine, const RelayDeviceId& relay, const RelayDeviceId& target,
                                 const std::array<std::uint8_t, 16>& request_id) {
  std::lock_guard guard(relay_runtime(engine).client_state);
  auto found = relay_runtime(engine).relay_connections.find(relay);
  if (found == relay_runtime(engine).relay_connections.end()) return;
  auto& queues = found->second.tunnel_waiters;
  auto queue = queues.find(target);
  if (queue == queues.end()) return;
  std::erase_if(queue->second, [&](const RelayTunnelWaiter& waiter) { return waiter.request_id == request_id; });
  if (queue->second.empty()) queues.erase(queue);
}

namespace {

// What one client task carries from round to round. The id and generation together name the entry
// it may change, and the two signals are shared with that entry.
struct ClientTask {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<transport::BroadcastSignal> wake;
  std::shared_ptr<transport::BroadcastSignal> stop;
  RelayDeviceId relay_id{};
  std::uint64_t generation = 0;
  RelayClientTimings timings;
  std::string label;
  // Failed attempts since the last registration or wake-up; it selects the next delay.
  std::uint64_t attempts = 0;
};

// What a round tells run_relay_client: go round once more, or finish because the entry is gone or
// a stop has fired.
enum class Round { again, end };

// Waits after a failed attempt: stop ends the task, a wake-up restarts the table at once.
asio::awaitable<Round> wait_after_failure(ClientTask& task, Ticket& woken, bool permanent,
                                          std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the entry is checked. A removal before this line shows as a missing entry
  // and a stop after it notifies the ticket, so neither slips through between the two.
  auto stopped = task.stop->subscribe(executor);
  auto& relay = relay_runtime(*task.engine);
  {
    std::lock_guard guard(relay.client_state);
    auto found = relay.relay_connections.find(task.relay_id);
    if (found == relay.relay_connections.end() || found->second.generation != task.generation) co_return Round::end;
  }
  // A wake-up that arrived during the attempt has already marked the ticket, and the wait is
  // skipped.
  if (!woken.notified()) {
    // A permanent failure waits without a deadline, so only a stop or a wake-up ends it. Other
    // failures also end the wait when the delay runs out.
    if (permanent) {
      (void)co_await transport::wait_either(stopped, woken);
    } else {
      const auto deadline =
          transport::deadline_after(transport::Duration::from_millis(static_cast<std::uint64_t>(delay.count())));
      (void)co_await transport::wait_either(stopped, woken, deadline);
    }
  }
  // Asked before the wake-up, so when both have fired the task ends.
  if (stopped.notified()) co_return Round::end;
  if (woken.notified()) {
    // A wake-up starts again from the first delay. The ticket stays notified once used, so a new
    // one is needed or every later wait would be skipped.
    task.attempts = 0;
    woken = task.wake->subscribe(executor);
  }
  co_return Round::again;
}

// One pass of the main loop: the entry check, an attempt (or the handed-over registration),
// then the registered connection or the failure's wait.
asio::awaitable<Round> run_client_round(ClientTask& task, Ticket& woken, std::optional<RelayRegistration>& handed_over) {
  auto& engine = *task.engine;
  auto& relay = relay_runtime(engine);
  std::vector<transport::SocketAddress> saved;
  {
    std::lock_guard guard(relay.client_state);
    auto found = relay.relay_connections.find(task.relay_id);
    if (found == relay.relay_connections.end() || found->second.generation != task.generation) co_return Round::end;
    // Copied so that the lock is not held across the attempt, which suspends.
    saved = found->second.addresses;
  }
  std::optional<RelayRegistration> registration = std::move(handed_over);
  // Moving from an optional leaves it engaged with an emptied value. Without the reset the next
  // round would take that for a registration and skip its own attempt.
  handed_over.reset();
  RelayAttemptFailure failure;
  if (!registration) {
    auto candidates = lookup_direct_routes(engine, task.relay_id, saved);
    engine_log(engine, "RELAY_CLI connecting relay=" + task.label + " candidate=0");
    const auto expected = ExpectedPeer::device(task.relay_id);
    // Reconnecting sends no join code. If the relay answers that it requires one, the failure is
    // permanent and the task waits to be woken.
    auto attempt = co_await register_with_relay(engine, std::move(candidates), expected, std::nullopt,
                                                kRelayRegisterAckWait);
    if (attempt) {
      registration = std::move(attempt).value();
    } else {
      failure = std::move(attempt).error();
    }
  }
  if (registration) {
    task.attempts = 0;
    auto runtime = co_await asio::this_coro::executor;
    // Read before the registration is moved into run_registered. The connection's work runs on
    // this strand, while this coroutine stays on its own executor and waits for the result.
    auto strand = registration->connection->executor();
    auto end = co_await asio::co_spawn(strand,
                                       run_registered(task.engine, runtime, std::move(*registration), task.stop,
                                                      task.relay_id, task.generation, task.label, task.timings),
                                       asio::use_awaitable);
    // A registered connection that ends while the entry remains leads straight to a new attempt.
    // The back-off applies only to attempts that fail.
    co_return end.entry_gone ? Round::end : Round::again;
  }

  // This relay accepted this device before: without "relay-v1" now it has been switched off
  // for a while, not lost its support for good, so it is asked again at the longest delay.
  const bool switched_off = failure.code == "relay.not_supported";
  // The index stops at the last entry: attempts 0 gives the first delay, 1 the second, and any
  // count past the end of the table keeps giving the last.
  const auto delay = switched_off ? std::end(kRelayRetryDelays)[-1]
                                  : kRelayRetryDelays[std::min<std::uint64_t>(task.attempts, std::size(kRelayRetryDelays) - 1)];
  task.attempts = saturating_increment(task.attempts);
  engine_log(engine, "RELAY_CLI connect_failed relay=" + task.label + " stage=" + failure.stage +
                         " code=" + failure.code + " next_retry_ms=" + std::to_string(delay.count()));
  // Clears what a live connection would have set and records the code, but only in this task's own
  // entry. The snapshot is published afterwards so that it includes the change.
  if (!with_own_entry(relay, task.relay_id, task.generation, [&](RelayConnection& entry) {
        entry.connected = false;
        entry.connected_address.reset();
        entry.control_sender.reset();
        entry.peers.clear();
        entry.last_error = failure.code;
      })) {
    co_return Round::end;
  }
  publish_relay_snapshot_if_changed(engine);
  // "relay.not_supported" is on the permanent list, so it is excluded here to keep its timed
  // retry.
  co_return co_await wait_after_failure(task, woken, !switched_off && is_permanent_failure(failure.code), delay);
}

}  // namespace

// Runs rounds until one reports the end. The arguments are taken by value because the coroutine
// outlives the call that spawns it. A handed-over registration is used up by the first round, and
// later rounds connect for themselves.
asio::awaitable<void> run_relay_client(std::shared_ptr<Engine> engine_handle,
                                       std::shared_ptr<transport::BroadcastSignal> wake,
                                       std::shared_ptr<transport::BroadcastSignal> stop, RelayDeviceId relay_id,
                                       std::uint64_t generation, std::optional<RelayRegistration> handed_over,
                                       RelayClientTimings timings) {
  ClientTask task{engine_handle, wake, stop, relay_id, generation, timings, short_device_id(relay_id), 0};
  // Kept across waits: a wake-up that comes while the task is busy ends its next wait.
  auto woken = wake->subscribe(co_await asio::this_coro::executor);
  while (co_await run_client_round(task, woken, handed_over) == Round::again) {
  }
}

// Connects to one of the candidates, authenticates, then sends the registration and waits up to
// `ack_wait` for the answer. A failure names the step it came from: "tls", "tcp", "auth" or
// "register". No entry is touched here; the caller decides what becomes of the result.
asio::awaitable<Result<RelayRegistration, RelayAttemptFailure>> register_with_relay(
    Engine& engine, std::vector<transport::SocketAddress> candidates, ExpectedPeer expected,
    std::optional<std::string> join_code, std::chrono::milliseconds ack_wait) {
  using Failure = RelayAttemptFailure;
  auto connector = build_peer_connector(engine);
  if (!connector) co_return fail(Failure{"tls", connector.error().code});
  auto raced = co_await race_connection_candidates(*connector, std::move(candidates));
  if (!raced) {
    const auto& failure = raced.error().failure;
    // Anything but a failed TLS handshake is reported as "tcp", while the code itself is passed on
    // unchanged.
    co_return fail(Failure{failure.stage == "tls_handshake" ? "tls" : "tcp", failure.code});
  }
  auto connection = std::make_shared<transport::SecureConnection>(std::move(raced).value());
  const auto address = connection->peer_addr();
  auto peer = co_await authenticate_as_client(engine, *connection, std::move(expected), std::nullopt, false);
  if (!peer) co_return fail(Failure{"auth", peer.error().code});
  // Checked before anything is sent, so a device that does not act as a relay never sees the
  // registration or the join code.
  if (!peer->relay) co_return co_await refuse_registration(*connection, "relay.not_supported");
  protocol::RelayRegister registration;
  registration.join_code = std::move(join_code);
  registration.display_name = current_display_name(engine);
  registration.platform = "linux";
  registration.capabilities = relay_register_capabilities(engine);
  auto envelope = next_envelope(peer->message_ids, std::move(registration), protocol::MessageType::relay_register);
  if (auto sent = co_await send_envelope(*connection, peer->state, envelope); !sent) {
    co_return co_await refuse_registration(*connection, sent.error().code);
  }
  auto answer = co_await read_envelope_within(
      *connection, peer->state, transport::Duration::from_millis(static_cast<std::uint64_t>(ack_wait.count())));
  if (!answer) co_return co_await refuse_registration(*connection, answer.error().code);
  auto* ack = std::get_if<protocol::RelayRegisterAck>(&answer->payload);
  if (ack == nullptr) co_return co_await refuse_registration(*connection, "protocol.invalid_message");
  if (!ack->accepted) {
    // The relay's own reason is used where it gave one. This is how codes such as "relay.blocked"
    // can reach is_permanent_failure.
    const std::string code = ack->error ? ack->error->message_key : std::string("relay.rejected");
    co_return co_await refuse_registration(*connection, code);
  }

  RelayRegistration out;
  out.connection = std::move(connection);
  out.device_id = peer->peer.device_id;
  // An empty name is left empty on purpose of the entry update: run_registered then keeps the name
  // it already has.
  if (!peer->display_name.empty()) out.display_name = clean_peer_name(peer->display_name, short_device_id(out.device_id));
  out.peers = collect_relay_peer_infos(ack->peers);
  out.ack_peer_count = ack->peers.size();
  out.address = address;
  // The session id and state go along with the connection, because the heartbeat writer and the
  // control loop continue this same session.
  out.session_id = peer->message_ids.session_id;
  out.state = peer->state;
  co_return out;
}

// Starts the task for an existing entry. False means that nothing was started, because the entry
// is not of this generation or the runtime is gone; a handed-over registration is then dropped.
// True says only that the task was started, not that it has connected.
bool spawn_relay_client(const std::shared_ptr<Engine>& engine, const RelayDeviceId& relay_device_id,
                        std::uint64_t generation, std::optional<RelayRegistration> handed_over) {
  std::shared_ptr<transport::BroadcastSignal> wake;
  std::shared_ptr<transport::BroadcastSignal> stop;
  // Copies the signals out and releases client_state before the runtime lock is taken, so the two
  // are never held together here.
  if (!with_own_entry(relay_runtime(*engine), relay_device_id, generation, [&](RelayConnection& entry) {
        wake = entry.wake;
        stop = entry.stop;
      })) {
    return false;
  }
  // Held through the spawn, so the runtime that was checked is the one that receives the task.
  std::lock_guard guard(engine->runtime.lock);
  if (!engine->runtime.runtime) return false;
  spawn_task(engine->runtime.runtime->executor(), "run_relay_client",
             run_relay_client(engine, std::move(wake), std::move(stop), relay_device_id, generation,
                              std::move(handed_over)),
             relay_task_log(*engine));
  return true;
}

}  // namespace pelvane::ffi
