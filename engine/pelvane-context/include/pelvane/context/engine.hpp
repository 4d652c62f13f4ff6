#pragma once
// DashboardEngine: the one engine object, shared by reference count and never destroyed.
// Each member group names the lock that guards it; no two of these locks are held together,
// and none is held across an asynchronous wait.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/engine_log.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/core/recovery.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/discovery/coordinator.hpp"
#include "pelvane/ffi/bridge/records.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/storage/repository.hpp"
#include "pelvane/transport/listener.hpp"
#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {

class SessionRuntime;
class DiscoveryControl;
struct RetainedSend;
struct ReceiveTables;
std::shared_ptr<ReceiveTables> make_receive_tables();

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

class DashboardEngine {
 public:
  // Immutable after start-up.
  identity::DeviceIdentity device_identity;
  identity::TlsIdentity tls_identity;
  std::filesystem::path data_dir;
  bool force_relay = false;

  DashboardEngine(identity::DeviceIdentity device, identity::TlsIdentity tls, std::filesystem::path dir);
  DashboardEngine(const DashboardEngine&) = delete;
  DashboardEngine& operator=(const DashboardEngine&) = delete;

  // Trust lock: the trust store and every rewrite of "peer.trust".
  std::mutex trust_lock;
  identity::TrustStore trust_store;

  // Storage lock: the one database connection, for one operation or a short sequence.
  std::mutex storage_lock;
  std::optional<storage::Repository> repository;

  // Name lock.
  std::mutex name_lock;
  std::string display_name;

  // Dashboard state kept with the engine (dashboard lock); the reloads that change it publish
  // the dashboard snapshot too.
  std::mutex dashboard_lock;
  std::vector<storage::AutoReceiveRuleRow> auto_receive_rules;
  std::vector<identity::DeviceId> blocked_devices;

  // Listener fields: plain atomics written by the session thread and connection tasks.
  std::atomic<bool> listener_running{false};
  std::atomic<std::int32_t> listener_fd{-1};
  std::atomic<std::uint16_t> listener_port{0};
  std::atomic<std::uint64_t> accept_attempts{0};
  std::atomic<std::uint64_t> tls_accepted{0};
  std::atomic<std::uint64_t> inbound_failures{0};
  std::atomic<std::int64_t> last_listener_event_ms{0};

  // Listener control lock: the sending end of the listener control queue.
  std::mutex listener_control_lock;
  std::optional<transport::ListenerControlSender> listener_control;

  // At most 8 receive sessions at once.
  std::shared_ptr<transport::AsyncSemaphore> receive_session_permits =
      transport::AsyncSemaphore::create(8);

  // Runtime lock: the session runtime handle, absent until it runs.
  std::mutex runtime_lock;
  std::shared_ptr<SessionRuntime> runtime;

  // The route table with its own lock and route-change signal.
  RouteTable routes;

  // Transfer control lock: dashboard transfer id to state, with the control signal.
  std::mutex transfer_control_lock;
  std::map<std::string, TransferControlState> transfer_control;
  transport::BroadcastSignal transfer_control_signal;

  // The relay state with its own two locks (relay/runtime.hpp).
  std::shared_ptr<RelayRuntime> relay = new_relay_runtime();

  // The process-wide engine log (its own locks; see dashboard/log.hpp).
  EngineLog log;

  // Inbound hook lock: observer of inbound outcomes (the devtool's listener prints them).
  std::mutex inbound_hook_lock;
  std::function<void(const InboundOutcome&)> inbound_observer;

  // ---- Sessions (session/control, session/persistence) ----
  // Raised on every control change and every route change; waiting send tasks and the
  // reconnect loop watch it.
  transport::BroadcastSignal session_wakeup;
  // Wakes the session supervisor's maintenance pass.
  transport::BroadcastSignal session_maintenance;
  // While set, Running transfers wait as if paused.
  std::atomic<bool> background_blocked{false};
  // Stored-transfer lock: wire transfer id (16 bytes) to dashboard transfer id, for every
  // transfer of this run and those restored at start-up.
  std::mutex stored_transfer_ids_lock;
  std::map<std::array<std::uint8_t, 16>, std::string> stored_transfer_ids;
  // Retained-sends lock: the sources of sends kept for a retry, by transfer id (at most 64).
  std::mutex retained_sends_lock;
  std::map<std::string, std::shared_ptr<RetainedSend>> retained_sends;

  // ---- Discovery (dashboard/discovery_changes, refused_routes, discovery_thread) ----
  // Discovery lock: the table of discovered devices. Taken first; under it, one at a time,
  // the refused-route lock, the route table lock and the dashboard lock.
  std::mutex discovery_lock;
  discovery::DeviceTable discovered_devices{discovery::peer_id_from_device_id(device_identity.device_id())};
  // Whether the host's discovery layer feeds the device table (leases then expire here).
  std::atomic<bool> host_discovery{false};
  // Probing-peers lock: PeerId texts whose lease or removal probe runs (one per peer).
  std::mutex probing_peers_lock;
  std::set<std::string> probing_peers;
  // Refused-route lock: withdrawn discovered routes by PeerId text, at most 64.
  std::mutex refused_routes_lock;
  std::map<std::string, RefusedRoute> refused_routes;
  // Read without a lock by the discovery thread: the advertisement generation (a display-name
  // change or a relay reconfiguration raises it) and the network generation (refresh raises it).
  std::atomic<std::uint64_t> advertisement_generation{0};
  std::atomic<std::uint64_t> refresh_generation{0};
  // The advertised port while no listener port is bound (the saved listener port).
  std::atomic<std::uint16_t> fallback_listener_port{0};
  // Discovery control lock: the engine's end of the discovery thread's control channel.
  std::mutex discovery_control_lock;
  std::shared_ptr<DiscoveryControl> discovery_control;

  // Main listener address: its IP (immutable after start-up; the port is the one of each
  // binding), and the connections waiting for a receive-session permit (atomic).
  transport::SocketAddress listener_bind_address = transport::SocketAddress::v4({0, 0, 0, 0}, 0);
  std::atomic<std::size_t> receive_permit_waiters{0};
  // Immutable after start-up: whether relay links may name loopback addresses. Only an engine
  // whose listener is bound to a loopback address (tests on one machine) dials them; any other
  // leaves them out, so that a crafted link cannot reach this machine's own services.
  bool links_reach_loopback = false;

  // ---- Start-up (dashboard/startup) ----
  // Immutable after start-up: the answer of the first initialize_dashboard_engine and the
  // receive folder of the start-up record (host_discovery is above, with discovery).
  bridge::DashboardEngineInitialization initialization;
  std::filesystem::path receive_dir;
  // The host's discovery permission: 0 granted, 1 denied, 2 wireless data denied.
  std::atomic<std::uint8_t> platform_access{0};
  // Restorable lock: interrupted sends of the previous run by wire transfer id, as the recovery
  // pass left them, for their later resumption or retry.
  std::mutex restorable_transfers_lock;
  std::map<std::array<std::uint8_t, 16>, core::RecoveryEntry> restorable_transfers;
  // ---- Receive sessions (receive/tables.hpp): tables with their own locks ----
  std::shared_ptr<ReceiveTables> receive = make_receive_tables();
};

// Start-up settings of this skeleton.
struct EngineStartConfig {
  std::filesystem::path data_dir;
  std::string display_name;
  bool force_relay = false;
  transport::SocketAddress listen_address;  // the main listener's bind address and port
  bool start_listener = true;
  // Without a listener: still start the session runtime (a sending-only engine).
  bool start_runtime = false;
};

// Loads or creates the identity, creates the run's TLS identity, reads the trust store, opens
// the database, binds the main listener and starts the session runtime. Failure: its code.
// The listener binds listen_address's IP: first its port when non-zero, then the port saved in
// "listener-port.v1", then any port (saved).
// The devtool's and tests' start-up on a chosen address; initialize_dashboard_engine
// (dashboard/startup.hpp) is the full one.
CodeResult<std::shared_ptr<DashboardEngine>> start_engine(const EngineStartConfig& config);

// Whether a discovered PeerId belongs to a device whose identity this engine has verified
// (pairing verifies it too): such a device keeps its place in a full device table. Takes the
// trust lock.
bool keeps_discovered_device(DashboardEngine& engine, const discovery::PeerId& peer_id);

// The engine log is one per process; these forward to dashboard/log.hpp.
void engine_log(DashboardEngine& engine, std::string_view line);
void engine_log_static(DashboardEngine& engine, std::string_view line);
void engine_log_throttled(DashboardEngine& engine, std::string_view key, std::string_view line);

std::string current_display_name(DashboardEngine& engine);
// The engine's, the dashboard's and the relay section's listener port (dashboard/transfers.hpp).
void set_listener_port(DashboardEngine& engine, std::uint16_t port);

// Reloads the auto-receive rules from the database into the dashboard state.
CodeResult<void> reload_auto_receive_rules(DashboardEngine& engine);
// Reloads the blocked devices of the trust store into the dashboard state.
CodeResult<void> sync_blocked_devices(DashboardEngine& engine);

// The display label of the first "platform-" word (at least 9 bytes): "macOS", "iPhone / iPad",
// "Linux", "Android", "Windows", else "Other"; "Unknown" without one.
std::string platform_label(const std::vector<std::string>& capabilities);

// The first 12 lower-case hex characters of a device id.
std::string short_device_id(const identity::DeviceId& device_id);

}  // namespace pelvane::ffi
