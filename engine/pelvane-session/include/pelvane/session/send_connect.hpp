#pragma once
// Reaching the peer of a send: up to four attempts, each waiting up to 5 s for the peer's
// route, connecting by the route's shape (direct race, relay, or the race with a relay dial
// beside it after 1 s) and authenticating the winner. Runs on the caller's strand; child
// tasks share it. Dropping an operation aborts what it runs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "pelvane/context/routes.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/race.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr int kSendConnectAttempts = 4;
// Waits before attempts 2, 3 and 4; a route change ends a wait early.
inline constexpr std::chrono::milliseconds kSendConnectBackoffs[] = {std::chrono::milliseconds(500),
                                                                     std::chrono::milliseconds(1500),
                                                                     std::chrono::milliseconds(3000)};
// How long the direct race runs alone before a relay dial starts beside it.
inline constexpr std::chrono::seconds kRelayHeadStart{1};

// An authenticated client connection to the peer.
struct PeerConnection {
  transport::SecureConnection connection;
  AuthenticatedPeer peer;
  bool via_relay = false;
};

// A connection that the connection step produced, not yet authenticated.
struct RouteConnection {
  transport::SecureConnection connection;
  bool via_relay = false;
};

// The connection step by the route's shape: no relay route, the race over the candidates (none:
// "connection.peer_unreachable"); a relay route with force_relay or without candidates, the
// relay dial alone; otherwise the race with the relay fallback. Writes only RELAY_ROUTE lines.
asio::awaitable<Result<RouteConnection, ConnectFailure>> connect_by_route(Engine& engine,
                                                                          const transport::ClientConnector& connector,
                                                                          const PeerRoute& route);

// The whole connection step of a send for transfer_id to the device listed under target_key.
// Failure: the last attempt's EngineFailure (stages "route_lookup", "connection",
// "tls_handshake", "relay", "authentication").
asio::awaitable<Result<PeerConnection, EngineFailure>> connect_send_peer(Engine& engine,
                                                                         std::string transfer_id,
                                                                         std::string target_key,
                                                                         transport::ClientConnector connector);

// Completes once the transfer is marked cancelled in the transfer control table.
asio::awaitable<void> wait_for_cancel_signal(Engine& engine, std::string transfer_id);

// The five codes after which another attempt may succeed.
bool is_retryable_connect_code(std::string_view code);

struct ConnectCancelled {};
using ConnectOrCancel = std::variant<PeerConnection, EngineFailure, ConnectCancelled>;

// connect_send_peer against the transfer's cancel signal: whichever completes first wins and
// the other is dropped.
asio::awaitable<ConnectOrCancel> connect_or_cancel(Engine& engine, std::string transfer_id,
                                                   std::string target_key, transport::ClientConnector connector);

// "SEND initial_retry_stopped transfer_id={} attempt={} reason=all_candidates_timed_out".
std::string initial_retry_stopped_line(std::string_view transfer_id, std::uint64_t attempt);

// The display texts of the addresses, in order.
std::vector<std::string> socket_addrs_to_strings(const std::vector<transport::SocketAddress>& addresses);

}  // namespace pelvane::ffi
