#pragma once
// RelayRuntime: all in-memory relay state of one engine, created at start-up and held by the
// engine for the life of the process. Two locks: `server_state` (the local relay server) and
// `client_state` (this engine's saved relays). A holder of either never takes the other, the
// database lock or the dashboard lock, and never does I/O or waits while holding it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/context/one_shot.hpp"
#include "pelvane/context/relay_types.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/protocol/messages.hpp"
#include "pelvane/relay/control_queue.hpp"
#include "pelvane/transport/listener.hpp"
#include "pelvane/transport/signal.hpp"
#include "pelvane/transport/socket_address.hpp"
#include "pelvane/transport/tcp.hpp"

namespace pelvane::ffi {

class Engine;

using RelayDeviceId = std::array<std::uint8_t, 32>;
using RelayTunnelToken = transport::RendezvousToken;

inline constexpr std::size_t kRelaySplicePermits = 8;
inline constexpr std::uint64_t kRelayTunnelExpiryMs = 15'000;

// Fired once to end a registered client's control session ("revoked"). Any thread.
class RelayDisconnectSignal {
 public:
  void fire() {
    m_fired = true;
    m_signal.notify_all();
  }
  bool fired() const { return m_fired; }
  transport::BroadcastSignal::Ticket subscribe(const asio::any_io_executor& executor) {
    return m_signal.subscribe(executor);
  }

 private:
  std::atomic<bool> m_fired{false};
  transport::BroadcastSignal m_signal;
};

// One client registered on the local relay server.
struct RegisteredRelayClient {
  std::shared_ptr<RelayDisconnectSignal> disconnect_signal;
  std::string display_name;
  std::string platform;
  std::vector<std::string> capabilities;
  std::optional<RelayControlSender> control_sender;
  std::uint64_t connection_id = 0;
  RelayDeviceId device_id{};
};

// A granted tunnel whose legs have not both arrived.
struct PendingRelayTunnel {
  std::optional<transport::TcpStream> initiator_leg;
  std::optional<transport::TcpStream> responder_leg;
  std::string tunnel_id;
  std::chrono::steady_clock::time_point created_at{};
  RelayDeviceId requester_device_id{};
  RelayTunnelToken initiator_token{};
  RelayTunnelToken responder_token{};
};

// The reply slot of this engine's own initiator waiting at its own relay server: called once
// with the leg that presented its token.
using RelayTunnelReplySlot = std::function<void(transport::TcpStream leg)>;

// A tunnels_by_token entry: a leg of a relayed tunnel, or this engine's own waiting initiator.
struct TunnelTokenEntry {
  enum class Kind : std::uint8_t { RelayedLeg, LocalWaiter };
  enum class Side : std::uint8_t { Initiator, Responder };
  Kind kind = Kind::RelayedLeg;
  std::string tunnel_id;
  Side side = Side::Initiator;
};

// A failed join-code attempt key (an address or a device id) and its block.
struct RegistrationFailure {
  std::chrono::steady_clock::time_point blocked_until{};
  std::chrono::steady_clock::time_point last_failure{};
  std::uint32_t failures = 0;
};

// What an initiator waiting for a remote relay's tunnel gets: the relay's RelayTunnelReady,
// or an engine code ("relay.disconnected", or the relay's refusal).
struct RelayTunnelAnswer {
  std::optional<protocol::RelayTunnelReady> ready;
  std::string code;
};

struct RelayTunnelWaiter {
  std::array<std::uint8_t, 16> request_id{};
  std::shared_ptr<OneShot<RelayTunnelAnswer>> slot;
};

// One saved relay with a running client task (kept by the relay client).
struct RelayPeerRecord {
  RelayDeviceId device_id{};
  std::string display_name;
  std::string platform;
  std::vector<std::string> capabilities;
};

struct RelayConnection {
  std::string display_name;
  std::vector<transport::SocketAddress> addresses;
  std::string last_error;
  std::vector<RelayPeerRecord> peers;
  std::optional<transport::SocketAddress> connected_address;
  std::shared_ptr<transport::BroadcastSignal> wake;
  std::shared_ptr<transport::BroadcastSignal> stop;
  RelayDeviceId relay_device_id{};
  std::optional<RelayControlSender> control_sender;
  std::map<RelayDeviceId, std::deque<RelayTunnelWaiter>> tunnel_waiters;  // by target device
  std::uint64_t generation = 0;
  bool connected = false;
};

struct RelayRuntime {
  std::shared_ptr<transport::AsyncSemaphore> rendezvous_permits =
      transport::AsyncSemaphore::create(kRelaySplicePermits);
  std::atomic<std::uint64_t> next_client_connection_id{1};
  std::uint64_t tunnel_expiry_ms = kRelayTunnelExpiryMs;  // fixed after creation

  // server_state: the local relay server.
  std::mutex server_state;
  std::string join_code;
  std::map<RelayDeviceId, RegisteredRelayClient> registered_clients;
  std::map<std::string, PendingRelayTunnel> tunnels_by_id;
  std::map<std::string, RelayTunnelReplySlot> tunnel_waiters;
  std::map<RelayTunnelToken, TunnelTokenEntry> tunnels_by_token;
  std::map<std::string, RegistrationFailure> registration_failures;
  std::optional<std::uint16_t> fixed_port;
  bool server_enabled = false;
  bool port_conflict = false;

  // client_state: this engine's saved relays.
  std::mutex client_state;
  std::map<RelayDeviceId, RelayConnection> relay_connections;
  std::set<std::string> relay_peer_ids;
  std::uint64_t next_relay_generation = 0;
  // Route keys the last relay-peer rebuild inserted, and keys it attached relay routes to.
  std::set<std::string> relay_route_keys;
  std::set<std::string> relay_attached_keys;

  bool relay_supported = true;
};

// Start-up adds a relay runtime to every engine it builds.
std::shared_ptr<RelayRuntime> new_relay_runtime();
RelayRuntime& relay_runtime(Engine& engine);

// Whether the local relay server is on (server_state lock taken and released).
bool relay_server_enabled(Engine& engine);

// ---- the relay section ----

// A fresh relay section; never fails (a failed lookup or read lists nothing).
RelaySection build_relay_section(Engine& engine);
// Reports the relay section (shown only when it differs from the one shown).
void publish_relay_snapshot_if_changed(Engine& engine);
// Recomputes the relay routes, then reports the devices known only through relays with the
// relay section; answers how many listed devices are then reached through a relay.
std::size_t rebuild_relay_peer_devices(Engine& engine);
// The addresses to try for a relay: known direct routes of its device, then `saved`; at most 8.
std::vector<transport::SocketAddress> lookup_direct_routes(Engine& engine, const RelayDeviceId& relay,
                                                           const std::vector<transport::SocketAddress>& saved);

// ---- small shared helpers ----

// Registered clients in device id order except `excluded`, at most 32, fields copied.
std::vector<protocol::RelayPeerInfo> relay_peer_list(const std::map<RelayDeviceId, RegisteredRelayClient>& clients,
                                                     const RelayDeviceId& excluded);
// "macOS", "iPhone / iPad", "Windows", "Linux", "Android", else the text in lower case.
std::string relay_platform_label(std::string_view platform);
// The port in decimal, or "none".
std::string format_fixed_port(std::optional<std::uint16_t> port);
// Kind words of relay link addresses by rank: "lan", "hotspot", "vpn", "other".
std::string_view relay_address_kind_word(std::uint8_t rank);
// 64 hex characters in either letter case; none otherwise.
std::optional<RelayDeviceId> parse_relay_device_id(std::string_view text);
// The engine's listener port; 0 while none is bound.
std::uint16_t relay_current_port(Engine& engine);
// Where a relay task that fails reports: the engine's log (the engine outlives the tasks its
// runtime runs).
SpawnLog relay_task_log(Engine& engine);

}  // namespace pelvane::ffi
