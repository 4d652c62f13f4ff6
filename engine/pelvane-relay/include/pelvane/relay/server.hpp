#pragma once
// The local relay server: its settings and join code, the client sessions with their
// admission, tunnel requests with their rendezvous, and the splice of paired legs.
// Commands run on bridge worker threads; sessions, tunnels and splices on the session runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/relay/outcome.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/storage/repository.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::size_t kRelayMaxClients = 32;
inline constexpr std::size_t kRelayMaxFailureKeys = 128;
inline constexpr std::chrono::seconds kRelayControlReadLimit{60};
inline constexpr std::chrono::seconds kRelayMaxBlock{60};
inline constexpr std::size_t kRelayPendingPerRequester = 4;
inline constexpr std::size_t kRelayPendingTunnels = 16;
inline constexpr std::chrono::seconds kRelayAckWriteLimit{120};
inline constexpr std::chrono::seconds kRelaySpliceIdle{960};
inline constexpr std::chrono::seconds kRelayHalfCloseGrace{10};
inline constexpr std::size_t kRelaySpliceBuffer = 256 * 1024;
inline constexpr std::string_view kJoinCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// What one registered client may ask on its control connection before "relay.rate_limited":
// re-registrations (a rename) and tunnel requests (one per send through the relay).
inline constexpr std::size_t kRelayReregisterBurst = 8;
inline constexpr std::chrono::milliseconds kRelayReregisterInterval{1000};
inline constexpr std::size_t kRelayTunnelRequestBurst = 16;
inline constexpr std::chrono::milliseconds kRelayTunnelRequestInterval{250};

// A client's allowance for one kind of request: `burst` at once, then one more per `interval`.
// Owned by the client's session (one strand); no lock.
class RelayRequestBudget {
 public:
  RelayRequestBudget(std::size_t burst, std::chrono::milliseconds interval);
  // Takes one request's share; false (nothing taken) when none is left.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::size_t m_burst;
  std::chrono::milliseconds m_interval;
  std::size_t m_left;
  std::chrono::steady_clock::time_point m_refilled{};
};

// ---- settings, join codes, links (the user's commands, on bridge worker threads) ----

// "XXXX-XXXX" from the alphabet; "connection.random_failed".
CodeResult<std::string> generate_relay_join_code();
RelayOutcome configure_relay_server(Engine& engine, bool enabled, std::optional<std::uint16_t> fixed_port);
RelayOutcome regenerate_relay_join_code(Engine& engine);
// The relay link text, or its failure code.
CodeResult<std::string> relay_qr_payload(Engine& engine);
RelayOutcome revoke_relay_client(Engine& engine, std::string_view device_id);

// The stored fixed port (none without a row or on a read error), whether or not the server is on.
std::optional<std::uint16_t> load_relay_listener_config(Engine& engine);
// Start-up: restores the server flags and join code and the saved relays' entries.
void start_relay_services(const std::shared_ptr<Engine>& engine, std::uint16_t listener_port,
                          bool port_conflict);

// ---- client sessions ----

// Registration keys of one connection: "ip:{}" and "id:{}".
struct RelayRegistrationKeys {
  std::string ip;
  std::string id;
};
RelayRegistrationKeys relay_registration_keys(const transport::SocketAddress& peer, const RelayDeviceId& device_id);
// Under the server_state lock: whether either key is blocked at `now`.
bool check_relay_rate_limit(const RelayRegistrationKeys& keys, std::chrono::steady_clock::time_point now,
                            const std::map<std::string, RegistrationFailure>& failures);
// Under the server_state lock: counts a failure of `key` and blocks it for 2^min(n,6) s, at
// most 60 s; the oldest key makes room when 128 are kept.
void record_relay_registration_failure(std::map<std::string, RegistrationFailure>& failures, const std::string& key,
                                       std::chrono::steady_clock::time_point now);
// Both codes reduced to upper-case letters and digits; each at least 4 long and equal.
bool join_codes_match(std::string_view server_code, std::string_view client_code);

// Every registered client gets its current peer list.
void broadcast_relay_peer_sync(Engine& engine);
// Removes the device's entry only when it carries connection_id; whether it did.
bool unregister_relay_client(Engine& engine, const RelayDeviceId& device_id, std::uint64_t connection_id);


// ---- tunnels ----

// 8 lower-case hex characters of the BLAKE3 of 16 random bytes; "identity.random_failed".
CodeResult<std::string> generate_tunnel_id();
// A half-open tunnel's lifetime (at least 50 ms) and the expiry offered to peers (at most 60 s).
struct RelayTunnelExpiry {
  std::uint64_t wait_ms = 0;
  std::uint32_t offered_ms = 0;
};
RelayTunnelExpiry relay_tunnel_expiry(const RelayRuntime& relay);
std::size_t count_pending_tunnels_from(const std::map<std::string, PendingRelayTunnel>& tunnels,
                                       const RelayDeviceId& device_id);
// A RelayTunnelRequest of a registered client, answered through the clients' queues.
void handle_relay_tunnel_request(const std::shared_ptr<Engine>& engine, const RelayDeviceId& requester,
                                 const protocol::Envelope& request, RelayControlSender& requester_queue,
                                 SessionMessageIds& ids);
// Drops a half-open tunnel after `expiry`, answering 0 on its parked legs.
asio::awaitable<void> expire_relay_tunnel(std::shared_ptr<Engine> engine, std::string tunnel_id,
                                          std::chrono::milliseconds expiry);
// A leg that presented `token` on the main listener.
asio::awaitable<void> accept_relay_rendezvous(std::shared_ptr<Engine> engine, transport::TcpStream leg,
                                              RelayTunnelToken token);
// The one answer byte within `limit` ("io_timeout" / "relay_write_ack").
asio::awaitable<transport::TransportResult<void>> write_rendezvous_ack(transport::TcpStream& leg,
                                                                       transport::Duration limit, std::uint8_t answer);

// ---- splice ----

// One direction: copies until the end of `from` and shuts `to` down; returns the bytes
// copied, or fails ("relay splice idle" when neither direction moved a byte for `idle`).
struct SpliceActivity {
  std::chrono::steady_clock::time_point start{};
  std::uint64_t last_activity_ms = 0;  // since start, written by both directions
};
asio::awaitable<Result<std::uint64_t, transport::IoError>> copy_relay_splice_direction(
    transport::TcpStream& from, transport::TcpStream& to, std::chrono::milliseconds idle, SpliceActivity& activity);
// Copies both ways until both ends close, then logs "RELAY_TUN closed ..." to the engine and
// gives the permit back. The limits are the constants; tests pass their own.
asio::awaitable<void> splice_relay_tunnel(std::shared_ptr<Engine> engine, transport::TcpStream leg_a,
                                          transport::TcpStream leg_c, std::string tunnel_id,
                                          transport::AsyncSemaphore::Permit permit,
                                          std::chrono::milliseconds idle = kRelaySpliceIdle,
                                          std::chrono::milliseconds grace = kRelayHalfCloseGrace);

}  // namespace pelvane::ffi
