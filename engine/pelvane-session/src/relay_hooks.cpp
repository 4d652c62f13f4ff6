/*
 * Forwards relay work to the RelayHooks part found on the engine at each call; when that part or
 * the hook needed is absent, a dial fails with relay_unavailable, the server query answers false
 * and the peer rebuild does nothing, so callers need no check.
 */
#include "pelvane/session/relay_hooks.hpp"

#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {

asio::awaitable<Result<transport::SecureConnection, EngineFailure>> dial_relay_tunnel(
    Engine& engine, const transport::ClientConnector& connector, const PeerRoute& route) {
  const auto* hooks = engine.find_part<RelayHooks>();
  if (hooks == nullptr || !hooks->open_tunnel) co_return fail(engine_failure("relay", codes::relay_unavailable));
  co_return co_await hooks->open_tunnel(engine, connector, route);
}

bool local_relay_server_enabled(Engine& engine) {
  const auto* hooks = engine.find_part<RelayHooks>();
  return hooks != nullptr && hooks->server_enabled && hooks->server_enabled(engine);
}

void rebuild_relay_peers(Engine& engine) {
  const auto* hooks = engine.find_part<RelayHooks>();
  if (hooks != nullptr && hooks->rebuild_peers) hooks->rebuild_peers(engine);
}

}  // namespace pelvane::ffi
