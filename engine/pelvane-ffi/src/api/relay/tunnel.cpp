#include "pelvane/ffi/relay/tunnel.hpp"

#include "pelvane/ffi/codes.hpp"
#include "pelvane/ffi/engine.hpp"

namespace pelvane::ffi {

std::string relay_label(const RelayRoute& relay) {
  return relay.relay_name ? short_device_id(relay.relay_device_id) : std::string("local");
}

// TODO(relay): request the tunnel, dial the rendezvous and run the TLS client handshake over
// it. Until the relay exists every relay route is unavailable.
asio::awaitable<Result<transport::SecureConnection, EngineFailure>> open_relay_tunnel(
    DashboardEngine& engine, const transport::ClientConnector&, const PeerRoute& route) {
  for (const auto& relay : route.relay_routes) {
    engine_log(engine, "RELAY_ROUTE using_relay peer=" + short_device_id(relay.peer_device_id) +
                           " relay=" + relay_label(relay));
  }
  co_return fail(engine_failure("relay", codes::relay_unavailable));
}

}  // namespace pelvane::ffi
