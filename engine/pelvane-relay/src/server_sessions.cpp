// The relay server's side of one client's control connection: admission with its join-code
// back-off, the registered entry, peer lists and the control loop.

#include <algorithm>

#include <asio/this_coro.hpp>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/clock.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/relay/tunnel.hpp"
#include "pelvane/context/spawn.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// One reason for turning a client away. refuse sends the code as the message key next to the
// protocol's error number, and retryable tells the client whether trying again later can help.
struct Refusal {
  std::string_view code;
  protocol::ErrorCode number;
  bool retryable;
};

constexpr Refusal kServerDisabled{"relay.server_disabled", protocol::ErrorCode::relay_refused, false};
constexpr Refusal kBlocked{"relay.blocked", protocol::ErrorCode::blocked, false};
constexpr Refusal kRateLimited{"relay.rate_limited", protocol::ErrorCode::relay_refused, true};
constexpr Refusal kCodeRequired{"relay.join_code_required", protocol::ErrorCode::relay_refused, false};
constexpr Refusal kCodeInvalid{"relay.join_code_invalid", protocol::ErrorCode::relay_refused, false};
// Shares its code text with kFull but is not retryable: it answers when the client could not be
// stored, while kFull means too many clients are online, which passes once one of them leaves.
constexpr Refusal kNotStored{"relay.capacity_full", protocol::ErrorCode::relay_busy, false};
constexpr Refusal kFull{"relay.capacity_full", protocol::ErrorCode::relay_busy, true};

// Sends the refusing acknowledgement (its result ignored) and closes the connection.
asio::awaitable<void> refuse(transport::SecureConnection& connection, AuthenticatedPeer& peer, const Refusal& refusal) {
  protocol::RelayRegisterAck ack;
  ack.accepted = false;
  protocol::ErrorDetail error;
  error.code = refusal.number;
  error.message_key = std::string(refusal.code);
  error.retryable = refusal.retryable;
  ack.error = std::move(error);
  (void)co_await send_envelope(connection, peer.state,
                               next_envelope(peer.message_ids, std::move(ack), protocol::MessageType::relay_register_ack));
  (void)co_await transport::close_connection(connection);
}

void log_rejected(Engine& engine, const std::string& label, std::string_view reason) {
  engine_log(engine, "RELAY_SRV client_rejected peer=" + label + " reason=" + std::string(reason));
}

// Keeps ASCII letters and digits only, in upper case, so separators and case don't matter when a
// code is typed: "ab-12 cd" becomes "AB12CD".
std::string normalise_join_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

CodeResult<std::array<std::uint8_t, 16>> random_session_id() {
  auto id = generate_session_id();
  if (!id) return fail(std::move(id).error());
  return *id;
}

enum class Admission { verified, authorized, join_code };

std::string_view admission_word(Admission admission) {
  switch (admission) {
    case Admission::verified: return "verified";
    case Admission::authorized: return "authorized";
    default: return "join_code";
  }
}

// Picks the word that serve_relay_client logs as the reason for the end of a session. Running into
// the read limit counts as a missed heartbeat, and a peer closing its side is told apart from
// other read errors.
std::string end_reason(const transport::TransportError& error) {
  if (error.kind == transport::TransportErrorKind::Timeout) return "heartbeat_timeout";
  if (error.kind == transport::TransportErrorKind::Io && error.io.kind == IoErrorKind::UnexpectedEof) return "eof";
  return "io_error";
}

// The database steps of admission run on the blocking pool. Built outside the coroutine:
// GCC 12 mishandles capturing lambdas created inside a coroutine frame.
asio::awaitable<CodeResult<bool>> relay_client_known(Engine& engine, RelayDeviceId device_id) {
  return run_blocking<bool>(engine, [&engine, device_id]() -> CodeResult<bool> {
    // Taken on the blocking pool's thread, so waiting for the database doesn't hold up the
    // coroutine's executor.
    std::lock_guard guard(engine.storage.lock);
    // With no repository, or when the query fails, the device counts as unknown and has to present
    // a join code.
    if (!engine.storage.repository) return false;
    auto exists = engine.storage.repository->relay_client_exists(device_id);
    return exists && *exists;
  });
}

asio::awaitable<CodeResult<bool>> touch_relay_client(Engine& engine, storage::RelayClientRow row) {
  // Passes on just the id, name, platform and last_seen_at, which is why the caller can leave the
  // row's other time at 0.
  return run_blocking<bool>(engine, [&engine, row = std::move(row)]() -> CodeResult<bool> {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return false;
    auto touched = engine.storage.repository->touch_relay_client(row.device_id, row.display_name, row.platform,
                                                         row.last_seen_at);
    return touched && *touched;
  });
}

// Fails with the storage code ("storage.constraint_violation" when 64 clients are stored).
asio::awaitable<CodeResult<bool>> authorize_relay_client(Engine& engine, storage::RelayClientRow row) {
  return run_blocking<bool>(engine, [&engine, row = std::move(row)]() -> CodeResult<bool> {
    std::lock_guard guard(engine.storage.lock);
    // Here an absent repository is an error, unlike in the two functions above: a client must not
    // be admitted by join code unless that could be stored.
    if (!engine.storage.repository) return fail(code_failure("storage.open_failed"));
    auto done = engine.storage.repository->authorize_relay_client(row);
    if (!done) return fail(code_failure(done.error().code()));
    return true;
  });
}

// A revocation closes the socket under the session's pending read.
asio::awaitable<void> watch_disconnect(std::shared_ptr<RelayDisconnectSignal> signal,
                                       std::shared_ptr<RelayDisconnectSignal> ended,
                                       std::shared_ptr<transport::ConnectionCore> core) {
  auto executor = co_await asio::this_coro::executor;
  // Both subscriptions are made before either flag is read. A signal fired between reading and
  // subscribing would otherwise be missed, and the task would go on waiting.
  auto fired = signal->subscribe(executor);
  auto finished = ended->subscribe(executor);
  // The session may be over before this task first runs; then there is nothing left to watch.
  if (ended->fired()) co_return;
  if (!signal->fired() && !co_await transport::wait_either(fired, finished)) co_return;
  // Aborting makes the pending read in serve_relay_client return with an error, and the loop there
  // sees the fired signal.
  if (signal->fired()) transport::abort_connection(core);
}

}  // namespace

// Builds the two names under which failed join codes are counted, one for the address and one for
// the device. The prefixes keep the two kinds apart in the shared map.
RelayRegistrationKeys relay_registration_keys(const transport::SocketAddress& peer, const RelayDeviceId& device_id) {
  auto ip = peer;
  ip.port = 0;
  auto text = ip.to_string();
  // The address text without its port ("1.2.3.4:0" or "[v6]:0").
  text = text.substr(0, text.rfind(':'));
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return {"ip:" + text, "id:" + to_hex(device_id)};
}

// True means the client is blocked, and one blocked key is enough. The map is read without
// locking, so the caller must hold server_state.
bool check_relay_rate_limit(const RelayRegistrationKeys& keys, Clock::time_point now,
                            const std::map<std::string, RegistrationFailure>& failures) {
  for (const auto* key : {&keys.ip, &keys.id}) {
    auto found = failures.find(*key);
    if (found != failures.end() && found->second.blocked_until > now) return true;
  }
  return false;
}

// Doubles the block with each failure: 1, 2, 4 seconds and so on up to 64, cut to kRelayMaxBlock
// if that is shorter. The count doesn't drop when a block runs out; serve_relay_client clears it
// once a join code matches. The caller must hold server_state.
void record_relay_registration_failure(std::map<std::string, RegistrationFailure>& failures, const std::string& key,
                                       Clock::time_point now) {
  // Bounds the map, since the keys come from whoever connects. Only a new key evicts another, and
  // the one whose last failure lies furthest back goes.
  if (!failures.contains(key) && failures.size() >= kRelayMaxFailureKeys) {
    auto oldest = failures.begin();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->second.last_failure < oldest->second.last_failure) oldest = it;
    }
    failures.erase(oldest);
  }
  auto& entry = failures[key];
  const std::uint32_t previous = entry.failures;
  entry.failures = previous == UINT32_MAX ? previous : previous + 1;
  // Uses the count before this failure, so the first one shifts by 0 and blocks for 1 second.
  // Limiting the shift to 6 also keeps it valid for very large counts.
  const auto block = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << std::min<std::uint32_t>(previous, 6)),
                                                    kRelayMaxBlock);
  entry.blocked_until = now + block;
  entry.last_failure = now;
}

bool join_codes_match(std::string_view server_code, std::string_view client_code) {
  const auto a = normalise_join_code(server_code);
  const auto b = normalise_join_code(client_code);
  // Demands at least four letters or digits on both sides. Without this, an unset server code
  // would match an empty one sent by a client.
  if (a.size() < 4 || b.size() < 4) return false;
  return blake3(as_bytes(a)) == blake3(as_bytes(b));
}

// Starts with the full burst available. One more request is then earned per interval, never beyond
// the burst.
RelayRequestBudget::RelayRequestBudget(std::size_t burst, std::chrono::milliseconds interval)
    : m_burst(burst), m_interval(interval), m_left(burst) {}

// With a burst of 3 and an interval of 10 s, three takes at 0 s pass and a fourth fails. At 25 s
// two have been earned and m_refilled moves to 20 s rather than 25, so the 5 s left over count
// towards the next one.
bool RelayRequestBudget::take(std::chrono::steady_clock::time_point now) {
  // A default time point marks a budget that hasn't been used yet; earning starts with the first
  // take.
  if (m_refilled == std::chrono::steady_clock::time_point{}) m_refilled = now;
  // An interval of zero would divide by zero below, so it earns nothing and leaves just the
  // initial burst.
  if (m_interval.count() > 0 && now > m_refilled) {
    const auto earned = static_cast<std::size_t>((now - m_refilled) / m_interval);
    if (earned > 0) {
      m_left = std::min(m_burst, m_left + earned);
      m_refilled += m_interval * static_cast<std::int64_t>(earned);
    }
  }
  if (m_left == 0) return false;
  if (m_left == m_burst) m_refilled = now;  // a full allowance earns nothing while it waits
  --m_left;
  return true;
}

// Answers a single request over its budget while the connection stays open. The related message id
// lets the client tell which request was turned down.
void reply_rate_limited(Engine& engine, RelayControlSender& queue, SessionMessageIds& ids,
                        const Bytes& related, std::string_view label) {
  protocol::ErrorDetail error;
  error.code = protocol::ErrorCode::relay_refused;
  error.message_key = std::string(kRateLimited.code);
  error.retryable = true;
  error.related_message_id = related;
  (void)queue.try_send(next_envelope(ids, std::move(error), protocol::MessageType::error_detail));
  // Throttled, because a client that keeps sending too fast would otherwise write a log line per
  // message.
  engine_log_throttled(engine, "RELAY_SRV client_rejected rate_limited",
                       "RELAY_SRV client_rejected peer=" + std::string(label) + " reason=rate_limited");
}

// Copies queues and peer lists under server_state and sends after releasing it. It takes the lock
// itself, so callers must have let go of it.
void broadcast_relay_peer_sync(Engine& engine) {
  struct Recipient {
    RelayControlSender queue;
    std::vector<protocol::RelayPeerInfo> peers;
  };
  std::vector<Recipient> recipients;
  {
    std::lock_guard guard(relay_runtime(engine).server_state);
    for (const auto& [id, client] : relay_runtime(engine).registered_clients) {
      if (!client.control_sender) continue;
      // Every recipient gets its own list, since each is left out of the one it receives.
      recipients.push_back({*client.control_sender, relay_peer_list(relay_runtime(engine).registered_clients, id)});
    }
  }
  if (recipients.empty()) return;
  auto session_id = random_session_id();
  if (!session_id) return;
  // One session id serves the whole broadcast, and the numbering runs on from one recipient to the
  // next.
  SessionMessageIds ids{*session_id, 1};
  for (auto& recipient : recipients) {
    protocol::RelayPeerSync sync;
    sync.peers = std::move(recipient.peers);
    (void)recipient.queue.try_send(next_envelope(ids, std::move(sync), protocol::MessageType::relay_peer_sync));
  }
  engine_log_throttled(engine, "RELAY_SRV peer_sync",
                       "RELAY_SRV peer_sync recipients=" + std::to_string(recipients.size()) +
                           " peers=" + std::to_string(recipients.size() - 1));
}

// Removes the entry only if it still belongs to this connection. When a device has reconnected,
// the old session ends later than the new one starts and must not remove its successor's entry.
// The result tells the caller whether its own entry was the one removed.
bool unregister_relay_client(Engine& engine, const RelayDeviceId& device_id, std::uint64_t connection_id) {
  std::lock_guard guard(relay_runtime(engine).server_state);
  auto found = relay_runtime(engine).registered_clients.find(device_id);
  if (found == relay_runtime(engine).registered_clients.end() || found->second.connection_id != connection_id) return false;
  relay_runtime(engine).registered_clients.erase(found);
  return true;
}

// Takes one client through admission, registration and its control loop until the session ends.
// The first message must hold a RelayRegister; std::get throws otherwise. Every path that refuses
// the client also closes its connection.
asio::awaitable<void> serve_relay_client(std::shared_ptr<Engine> engine_handle,
                                         transport::SecureConnection connection, AuthenticatedPeer peer,
                                         protocol::Envelope first_message) {
  auto& engine = *engine_handle;
  auto& relay = relay_runtime(engine);
  auto registration = std::get<protocol::RelayRegister>(std::move(first_message.payload));
  // Comes from the authenticated peer rather than from the message, so a client can't register
  // under another device's id.
  const RelayDeviceId device_id = peer.peer.device_id;
  const auto label = short_device_id(device_id);
  const auto keys = relay_registration_keys(connection.peer_addr(), device_id);

  if (!relay_server_enabled(engine)) {
    engine_log_throttled(engine, "RELAY_SRV accept_when_disabled", "RELAY_SRV accept_when_disabled");
    co_return co_await refuse(connection, peer, kServerDisabled);
  }
  bool blocked = false;
  bool verified = false;
  {
    // Both answers are read under one lock, so they describe the same state of the trust store.
    std::lock_guard guard(engine.trust.lock);
    blocked = identity::trust_check_key(engine.trust.store, device_id, peer.peer.public_key) ==
              identity::TrustCheck::blocked;
    verified = identity::trust_is_verified(engine.trust.store, device_id);
  }
  if (blocked) {
    log_rejected(engine, label, "blocked");
    co_return co_await refuse(connection, peer, kBlocked);
  }

  // A name another device chose is cleaned before anyone lists or logs it.
  const std::string display_name = clean_peer_name(registration.display_name, label);
  // Fields left empty in the registration fall back to what the peer already stated when the
  // session was set up.
  const std::string platform = registration.platform.empty() ? peer.platform : registration.platform;
  const auto capabilities = registration.capabilities.empty() ? peer.capabilities : registration.capabilities;

  Admission admission = Admission::verified;
  // Three ways in: a verified device needs neither storage nor a code, a stored client is merely
  // touched, and anyone else must present the join code.
  if (!verified) {
    auto known = co_await relay_client_known(engine, device_id);
    if (known && *known) {
      // Named first: GCC 12 destroys temporaries of a co_await expression twice.
      storage::RelayClientRow seen{device_id, display_name, platform, 0, now_unix_ms()};
      (void)co_await touch_relay_client(engine, std::move(seen));
      admission = Admission::authorized;
    } else {
      bool limited = false;
      std::string server_code;
      {
        std::lock_guard guard(relay.server_state);
        // Checked before the code is looked at, so even the right code is refused while a block
        // lasts. The server's code is copied under the same lock because the comparison happens
        // after its release.
        limited = check_relay_rate_limit(keys, Clock::now(), relay.registration_failures);
        server_code = relay.join_code;
      }
      if (limited) {
        log_rejected(engine, label, "rate_limited");
        co_return co_await refuse(connection, peer, kRateLimited);
      }
      // A missing code is refused without being counted as a failure, so a client that only learns
      // here that it needs one isn't blocked for asking.
      if (!registration.join_code) {
        log_rejected(engine, label, "join_code_required");
        co_return co_await refuse(connection, peer, kCodeRequired);
      }
      if (!join_codes_match(server_code, *registration.join_code)) {
        {
          std::lock_guard guard(relay.server_state);
          const auto now = Clock::now();
          // Counted for the address and for the device id, so changing just one of them doesn't
          // get around the block.
          record_relay_registration_failure(relay.registration_failures, keys.ip, now);
          record_relay_registration_failure(relay.registration_failures, keys.id, now);
        }
        log_rejected(engine, label, "join_code_invalid");
        co_return co_await refuse(connection, peer, kCodeInvalid);
      }
      {
        std::lock_guard guard(relay.server_state);
        // A matching code clears both counts, so earlier typing errors don't lengthen a later
        // block.
        relay.registration_failures.erase(keys.ip);
        relay.registration_failures.erase(keys.id);
      }
      const auto now = now_unix_ms();
      storage::RelayClientRow authorized{device_id, display_name, platform, now, now};
      auto stored = co_await authorize_relay_client(engine, std::move(authorized));
      // Once stored, the client is known on its next connection and enters without a code. If
      // storing fails it isn't admitted now either.
      if (!stored) {
        const bool full = stored.error().code == storage::codes::constraint_violation;
        log_rejected(engine, label, full ? "capacity_full" : "storage_failed");
        co_return co_await refuse(connection, peer, kNotStored);
      }
      admission = Admission::join_code;
    }
  }

  auto [queue, queue_end] = make_relay_control_queue();
  auto disconnect = std::make_shared<RelayDisconnectSignal>();
  // Tells this connection apart from earlier and later ones of the same device, which share its
  // device id.
  const std::uint64_t connection_id = relay.next_client_connection_id.fetch_add(1);
  std::vector<protocol::RelayPeerInfo> peers;
  std::shared_ptr<RelayDisconnectSignal> replaced;
  std::size_t online = 0;
  {
    // A unique_lock because the refusing branches must release it before co_await: a mutex must
    // not stay locked while the coroutine is suspended.
    std::unique_lock guard(relay.server_state);
    // Asked a second time, since the server may have been switched off while admission was waiting
    // for the database.
    if (!relay.server_enabled) {
      guard.unlock();
      (void)co_await transport::close_connection(connection);
      co_return;
    }
    auto existing = relay.registered_clients.find(device_id);
    // A device that reconnects replaces its own entry and so needs no free place, even when the
    // server is full.
    if (existing == relay.registered_clients.end() && relay.registered_clients.size() >= kRelayMaxClients) {
      guard.unlock();
      log_rejected(engine, label, "capacity_full");
      co_return co_await refuse(connection, peer, kFull);
    }
    if (existing != relay.registered_clients.end()) {
      // Taken out under the lock but fired after it, so the old session can take server_state for
      // its own cleanup at once.
      replaced = std::move(existing->second.disconnect_signal);
      relay.registered_clients.erase(existing);
    }
    peers = relay_peer_list(relay.registered_clients, device_id);
    RegisteredRelayClient entry;
    entry.disconnect_signal = disconnect;
    entry.display_name = display_name;
    entry.platform = platform;
    entry.capabilities = capabilities;
    entry.control_sender = queue;
    entry.connection_id = connection_id;
    entry.device_id = device_id;
    // From here on broadcasts can reach this client's queue. Nothing drains the queue until the
    // writer task starts below, so the acknowledgement still goes out first.
    relay.registered_clients.emplace(device_id, std::move(entry));
    online = relay.registered_clients.size();
  }
  if (replaced) replaced->fire();

  protocol::RelayRegisterAck ack;
  ack.accepted = true;
  ack.peers = std::move(peers);
  auto sent = co_await send_envelope(connection, peer.state,
                                     next_envelope(peer.message_ids, std::move(ack), protocol::MessageType::relay_register_ack));
  if (!sent) {
    // Undoes the registration. Passing the connection id spares the entry of a newer connection
    // that may have replaced this one during the send.
    unregister_relay_client(engine, device_id, connection_id);
    (void)co_await transport::close_connection(connection);
    co_return;
  }
  engine_log(engine, "RELAY_SRV client_registered peer=" + label + " auth=" + std::string(admission_word(admission)) +
                         " online=" + std::to_string(online));
  broadcast_relay_peer_sync(engine);
  rebuild_relay_peer_devices(engine);

  const auto executor = connection.executor();
  // Copied before the connection is split and handed out in parts, as are the executor above and
  // the queue state below; each is needed after its owner has been moved.
  const auto session_id = peer.message_ids.session_id;
  auto shared = transport::share_connection(std::move(connection));
  // Lets the socket be closed from outside while the reader and the writer are in use elsewhere.
  auto core = shared.reader.share_core();
  auto queue_state = queue_end.state();
  spawn_task(executor, "relay_heartbeat_writer",
             relay_heartbeat_writer(std::move(shared.writer), std::move(queue_end), session_id), relay_task_log(engine));

  // The loop then ends "revoked".
  auto ended = std::make_shared<RelayDisconnectSignal>();  // fired when the session ends
  spawn_task(executor, "watch_disconnect", watch_disconnect(disconnect, ended, core), relay_task_log(engine));

  std::string reason;
  auto loop_ids = random_session_id();
  // A failed id doesn't return early: the reason keeps the loop from starting, and the cleanup
  // below still stops the tasks that are already running.
  if (!loop_ids) reason = "random_failed";
  SessionMessageIds ids{loop_ids ? *loop_ids : std::array<std::uint8_t, 16>{}, 1};
  // Separate budgets, so repeated registrations don't use up the allowance for tunnel requests, or
  // the other way round.
  RelayRequestBudget registers(kRelayReregisterBurst, kRelayReregisterInterval);
  RelayRequestBudget tunnel_requests(kRelayTunnelRequestBurst, kRelayTunnelRequestInterval);
  while (reason.empty()) {
    auto read = co_await transport::read_control_on_reader(shared.reader, transport::Duration::from_secs(
                                                                              kRelayControlReadLimit.count()));
    // Tested before the read result, because a revocation aborts the connection and so makes the
    // read fail. In the other order it would be logged as an ordinary connection error.
    if (disconnect->fired()) {
      reason = "revoked";
      break;
    }
    if (!read) {
      reason = end_reason(read.error());
      break;
    }
    // A message that doesn't fit the session's state ends the connection instead of being skipped.
    if (!protocol::advance_session_state(peer.state, *read)) {
      reason = "protocol_error";
      break;
    }
    if (auto* again = std::get_if<protocol::RelayRegister>(&read->payload)) {
      if (!registers.take(Clock::now())) {
        reply_rate_limited(engine, queue, ids, read->message_id, label);
        continue;
      }
      // Only a change is pushed: the same registration again costs the other clients nothing.
      bool changed = false;
      {
        std::lock_guard guard(relay.server_state);
        auto found = relay.registered_clients.find(device_id);
        // The entry may have been removed, or replaced by a newer connection of the same device;
        // this session must then leave it as it is.
        if (found != relay.registered_clients.end() && found->second.connection_id == connection_id) {
          auto& entry = found->second;
          auto name = clean_peer_name(again->display_name, label);
          // An empty platform or capability list means "unchanged" here, while the name is always
          // taken over. The comparison has to come before the assignments below, or no difference
          // would ever be seen.
          changed = entry.display_name != name || (!again->platform.empty() && entry.platform != again->platform) ||
                    (!again->capabilities.empty() && entry.capabilities != again->capabilities);
          entry.display_name = std::move(name);
          if (!again->platform.empty()) entry.platform = again->platform;
          if (!again->capabilities.empty()) entry.capabilities = again->capabilities;
        }
      }
      if (changed) {
        // Both calls lock server_state themselves, so they wait until the block above has released
        // it.
        broadcast_relay_peer_sync(engine);
        rebuild_relay_peer_devices(engine);
      }
    } else if (std::holds_alternative<protocol::RelayTunnelRequest>(read->payload)) {
      if (!tunnel_requests.take(Clock::now())) {
        reply_rate_limited(engine, queue, ids, read->message_id, label);
        continue;
      }
      // Gets the queue and the ids so that answers go through the same writer and the same
      // numbering as the other replies. Messages of further kinds pass through the loop without an
      // answer.
      handle_relay_tunnel_request(engine_handle, device_id, *read, queue, ids);
    }
  }

  // However the loop ended, and even if it never started, cleanup passes through here: the queue
  // is stopped, the connection closed and the watching task released by the ended signal.
  stop_relay_control_queue(queue_state);
  transport::abort_connection(core);
  ended->fire();
  // False when a newer connection has taken over the device or the entry is already gone. Then
  // this session neither logs a disconnect nor tells the other clients, as the change wasn't its
  // own.
  if (unregister_relay_client(engine, device_id, connection_id)) {
    engine_log(engine, "RELAY_SRV client_disconnected peer=" + label + " reason=" + reason);
    broadcast_relay_peer_sync(engine);
    rebuild_relay_peer_devices(engine);
  }
}

}  // namespace pelvane::ffi
