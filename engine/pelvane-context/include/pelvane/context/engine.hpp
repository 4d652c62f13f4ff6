#pragma once
// The engine instance, its parts and the helpers every layer calls on it.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "pelvane/context/clock.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/events.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/core/recovery.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/storage/repository.hpp"
#include "pelvane/transport/listener.hpp"
#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {

class SessionRuntime;
struct RetainedSend;

// What happened to one inbound connection, reported once: after its authentication, or when
// it failed before (prefix, TLS, authentication).
struct InboundOutcome {
  bool authenticated = false;
  std::string peer_id;        // authenticated: 32 lower-case hex characters
  bool first_contact = false; // authenticated
  std::string code;           // failure code
  std::string detail;         // failure detail
  transport::SocketAddress actual_peer;
};

enum class TransferControlState : std::uint8_t { Running = 0, Paused = 1, Dormant = 2, Cancelled = 3 };

// What an engine is, fixed when it is built: its identities, its data folder and how it
// reaches peers.
struct EngineIdentity {
  identity::DeviceIdentity device;
  identity::TlsIdentity tls;
  std::filesystem::path data_dir;
  bool force_relay = false;
  // The main listener's IP (the port is the one of each binding).
  transport::SocketAddress listener_bind_address = transport::SocketAddress::v4({0, 0, 0, 0}, 0);
  // Whether relay links may name loopback addresses. Only an engine whose listener is bound to
  // a loopback address (tests on one machine) dials them; any other leaves them out, so that a
  // crafted link cannot reach this machine's own services.
  bool links_reach_loopback = false;
};

// Where an engine reports and what time it reads. An engine built without events reports to
// nobody; without a clock it reads one of its own.
struct EngineSetup {
  std::shared_ptr<EngineEvents> events;
  std::shared_ptr<EngineClock> clock;
};

// One engine instance, shared by reference count: every session, task and thread that runs for
// it holds it. The C face publishes one per process and never lets it go.
//
// Each part below has its own lock, which guards only that part for one operation, never
// across an asynchronous wait. No two of these locks are held together. Parts whose types
// belong to a layer above (the receive tables, the relay runtime, the dashboard's parts) are
// added by start-up before anything runs and never replaced; each layer reaches its own part
// through its own accessor.
class Engine {
 public:
  explicit Engine(EngineIdentity identity, EngineSetup setup = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineIdentity& identity() const { return m_identity; }
  // Tests only: what start-up fixed, changed on an engine the test drives itself.
  EngineIdentity& identity_for_testing() { return m_identity; }

  EngineEvents& events() const { return *m_events; }
  EngineClock& clock() const { return *m_clock; }

  // The trust store and every rewrite of "peer.trust".
  struct Trust {
    std::mutex lock;
    identity::TrustStore store;
  } trust;

  // The one database connection, for one operation or a short sequence.
  struct Storage {
    std::mutex lock;
    std::optional<storage::Repository> repository;
  } storage;

  struct Name {
    std::mutex lock;
    std::string display_name;
  } name;

  // Plain atomics written by the session thread and connection tasks; the control lock guards
  // the sending end of the listener control queue.
  struct Listener {
    std::atomic<bool> running{false};
    std::atomic<std::int32_t> fd{-1};
    std::atomic<std::uint16_t> port{0};
    // The advertised port while no listener port is bound (the saved listener port).
    std::atomic<std::uint16_t> fallback_port{0};
    std::atomic<std::uint64_t> accept_attempts{0};
    std::atomic<std::uint64_t> tls_accepted{0};
    std::atomic<std::uint64_t> inbound_failures{0};
    std::atomic<std::int64_t> last_event_ms{0};
    // At most 8 receive sessions at once, and the connections waiting for a permit.
    std::shared_ptr<transport::AsyncSemaphore> receive_permits = transport::AsyncSemaphore::create(8);
    std::atomic<std::size_t> receive_permit_waiters{0};
    std::mutex control_lock;
    std::optional<transport::ListenerControlSender> control;
  } listener;

  // The session runtime handle, absent until it runs.
  struct Runtime {
    std::mutex lock;
    std::shared_ptr<SessionRuntime> runtime;
  } runtime;

  // The route table with its own lock and route-change signal.
  RouteTable routes;

  // Dashboard transfer id to state, with the control signal.
  struct TransferControl {
    std::mutex lock;
    std::map<std::string, TransferControlState> states;
    transport::BroadcastSignal signal;
  } transfer_control;

  struct Sessions {
    // Raised on every control change and every route change; waiting send tasks and the
    // reconnect loop watch it.
    transport::BroadcastSignal wakeup;
    // Wakes the session supervisor's maintenance pass.
    transport::BroadcastSignal maintenance;
    // While set, Running transfers wait as if paused.
    std::atomic<bool> background_blocked{false};
  } sessions;

  // Wire transfer id (16 bytes) to dashboard transfer id, for every transfer of this run and
  // those restored at start-up.
  struct StoredTransfers {
    std::mutex lock;
    std::map<std::array<std::uint8_t, 16>, std::string> ids;
  } stored_transfers;

  // The sources of sends kept for a retry, by transfer id (at most 64).
  struct RetainedSends {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<RetainedSend>> sends;
  } retained_sends;

  // Interrupted sends of the previous run by wire transfer id, as the recovery pass left them,
  // for their later resumption or retry.
  struct Restorable {
    std::mutex lock;
    std::map<std::array<std::uint8_t, 16>, core::RecoveryEntry> transfers;
  } restorable;

  // Observer of inbound outcomes (the devtool's listener prints them).
  struct InboundHook {
    std::mutex lock;
    std::function<void(const InboundOutcome&)> observer;
  } inbound_hook;

  // Raised by a display-name change or a relay reconfiguration; read without a lock by the
  // discovery thread.
  std::atomic<std::uint64_t> advertisement_generation{0};

  // The part of type Part; aborts when start-up did not add it.
  template <class Part>
  Part& part() const {
    Part* found = find_part<Part>();
    if (found == nullptr) std::abort();
    return *found;
  }
  template <class Part>
  Part* find_part() const {
    std::lock_guard guard(m_parts_lock);
    const auto it = m_parts.find(std::type_index(typeid(Part)));
    return it == m_parts.end() ? nullptr : static_cast<Part*>(it->second.get());
  }
  // Start-up only; a part already present stays.
  template <class Part>
  void add_part(std::shared_ptr<Part> part) {
    std::lock_guard guard(m_parts_lock);
    m_parts.emplace(std::type_index(typeid(Part)), std::move(part));
  }

 private:
  EngineIdentity m_identity;
  std::shared_ptr<EngineEvents> m_events;
  std::shared_ptr<EngineClock> m_clock;
  mutable std::mutex m_parts_lock;
  std::map<std::type_index, std::shared_ptr<void>> m_parts;
};

// The engine's log lines (its events' log_line and log_line_throttled).
inline void engine_log(Engine& engine, std::string_view line) { engine.events().log_line(line); }
inline void engine_log_throttled(Engine& engine, std::string_view key, std::string_view line) {
  engine.events().log_line_throttled(key, line);
}

std::string current_display_name(Engine& engine);

}  // namespace pelvane::ffi
