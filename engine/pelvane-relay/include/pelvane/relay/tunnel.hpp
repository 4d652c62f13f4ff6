#pragma once
// The relay as the connection code reaches it: the client side of a tunnel through a relay,
// and the relay server's service of a registering client.

#include <memory>

#include <asio/awaitable.hpp>

#include "pelvane/context/routes.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/transport/connection.hpp"

namespace pelvane::ffi {

class Engine;

// A client-side connection to the route's peer through the first of its relays that answers,
// logging "RELAY_ROUTE using_relay peer={} relay={}" for each relay it tries; stage "relay".
// Runs on the caller's strand; dropping it abandons the tunnel request.
asio::awaitable<Result<transport::SecureConnection, EngineFailure>> open_relay_tunnel(
    Engine& engine, const transport::ClientConnector& connector, const PeerRoute& route);

// Serves one relay client that sent RelayRegister as its first message (admission, then its
// control session on the local relay server) until it leaves, then closes the connection.
asio::awaitable<void> serve_relay_client(std::shared_ptr<Engine> engine, transport::SecureConnection connection,
                                         AuthenticatedPeer peer, protocol::Envelope first_message);

}  // namespace pelvane::ffi
