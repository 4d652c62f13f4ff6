#pragma once
// This engine as a relay client: one task per saved relay keeps a registered control
// connection, answers the relay's tunnel messages and reconnects with a back-off; joining and
// removing relays; waking the tasks and re-announcing the display name; the responder that a
// relay's tunnel offer starts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/protocol/session_state.hpp"
#include "pelvane/relay/outcome.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/transport/connection.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::chrono::milliseconds kRelayRetryDelays[] = {
    std::chrono::milliseconds(500),   std::chrono::milliseconds(1000),  std::chrono::milliseconds(2000),
    std::chrono::milliseconds(5000),  std::chrono::milliseconds(10000), std::chrono::milliseconds(20000)};
inline constexpr std::chrono::seconds kRelayRegisterAckWait{10};
inline constexpr std::chrono::seconds kRelayClientReadLimit{60};
inline constexpr std::chrono::seconds kRelayJoinWait{8};
inline constexpr std::chrono::seconds kRelayTunnelAnswerWait{10};
inline constexpr std::chrono::seconds kRelayRendezvousLimit{10};
inline constexpr std::size_t kMaxSavedRelays = 4;
inline constexpr std::size_t kRelayAddressLimit = 8;

// A registration that has been accepted: what the client task continues with.
struct RelayRegistration {
  std::shared_ptr<transport::SecureConnection> connection;
  RelayDeviceId device_id{};
  std::string display_name;  // cleaned; empty when the relay announced none
  std::vector<RelayPeerRecord> peers;
  transport::SocketAddress address;
  std::array<std::uint8_t, 16> session_id{};
  protocol::SessionState state;
  std::size_t ack_peer_count = 0;
};

// The task's waits; tests shorten them, the engine uses the defaults.
struct RelayClientTimings {
  std::chrono::milliseconds read_limit = kRelayClientReadLimit;
  std::chrono::milliseconds heartbeat_period = kRelayHeartbeatPeriod;
};

// The relay client task of one saved relay; ends when its entry is gone or replaced.
asio::awaitable<void> run_relay_client(std::shared_ptr<Engine> engine,
                                       std::shared_ptr<transport::BroadcastSignal> wake,
                                       std::shared_ptr<transport::BroadcastSignal> stop, RelayDeviceId relay_device_id,
                                       std::uint64_t generation, std::optional<RelayRegistration> handed_over,
                                       RelayClientTimings timings = {});
// Spawns run_relay_client for the entry of that generation on the session runtime; false
// without a runtime or when the entry has moved on.
bool spawn_relay_client(const std::shared_ptr<Engine>& engine, const RelayDeviceId& relay_device_id,
                        std::uint64_t generation, std::optional<RelayRegistration> handed_over = std::nullopt);

// "tls", "blake3", "files-v1", "resume-v1", "platform-linux", and "relay-v1" while this
// engine's relay server is on.
std::vector<std::string> relay_register_capabilities(Engine& engine);
// The peers whose device id has 32 bytes, in order.
std::vector<RelayPeerRecord> collect_relay_peer_infos(const std::vector<protocol::RelayPeerInfo>& peers);
// Takes out every waiter of `request_id` for `target`; the queue goes when it is empty.
void remove_relay_request_waiter(Engine& engine, const RelayDeviceId& relay, const RelayDeviceId& target,
                                 const std::array<std::uint8_t, 16>& request_id);

// ---- commands and signals ----

// Joins the relay that a relay link, a listed device's id or an address names: it must accept
// this device's registration within 8 s; this device's own relay server must be off.
RelayOutcome join_relay_server(const std::shared_ptr<Engine>& engine, std::string_view input);
// Forgets a saved relay (its device id in either letter case) and ends its client task.
RelayOutcome remove_relay_server(Engine& engine, std::string_view relay_device_id);
// Every relay client task reconnects at once (a pending wake is kept once).
void wake_relay_clients(Engine& engine);
// Wakes the disconnected relays whose device now has a known route.
void wake_relays_for_routes(Engine& engine);
// Sends a fresh RelayRegister with the current name on every live relay connection.
void announce_display_name_to_relays(Engine& engine);

// ---- the responder of an offered tunnel ----

// Dials the relay with the offer's token, runs TLS and authentication as the server and then
// the receive session, marked relayed. Logs its outcome only.
asio::awaitable<void> accept_relayed_session(std::shared_ptr<Engine> engine, transport::SocketAddress relay,
                                             protocol::RelayTunnelOffer offer);

}  // namespace pelvane::ffi
