#pragma once
// What the session layer needs of the relay layer above it: start-up adds the relay's hooks to
// every engine as a part. An engine without them has no relay: no tunnel opens, its own relay
// server counts as off and no device is learned through a relay.

#include <functional>

#include <asio/awaitable.hpp>

#include "pelvane/context/routes.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/transport/connection.hpp"

namespace pelvane::ffi {

class Engine;

struct RelayHooks {
  // A client-side connection to the route's peer through the first of its relays that
  // answers; stage "relay". Runs on the caller's strand.
  std::function<asio::awaitable<Result<transport::SecureConnection, EngineFailure>>(
      Engine&, const transport::ClientConnector&, const PeerRoute&)>
      open_tunnel;
  // Whether the local relay server is on.
  std::function<bool(Engine&)> server_enabled;
  // Recomputes the relay routes and the relay-learned devices after the routes changed.
  std::function<void(Engine&)> rebuild_peers;
};

// The engine's hooks, or what an engine without a relay answers: "relay.unavailable", false,
// nothing.
asio::awaitable<Result<transport::SecureConnection, EngineFailure>> dial_relay_tunnel(
    Engine& engine, const transport::ClientConnector& connector, const PeerRoute& route);
bool local_relay_server_enabled(Engine& engine);
void rebuild_relay_peers(Engine& engine);

}  // namespace pelvane::ffi
