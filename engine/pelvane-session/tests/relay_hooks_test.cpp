// The session layer's reach into the relay layer above it: through the engine's RelayHooks
// part when start-up added one, and "no relay" on an engine built without it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/peer_checks.hpp"
#include "pelvane/session/relay_hooks.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi {
namespace {

// An engine with none of the parts of the layers above.
std::shared_ptr<Engine> bare_engine(const test_support::TempDir& dir) {
  // Both calls can fail, so each result is checked before its value is taken; a failure becomes a
  // null engine, which the ASSERT_NE in each test turns into a stop before anything dereferences
  // it.
  auto device = identity::generate_identity_key();
  auto tls = identity::create_tls_identity();
  if (!device || !tls) return nullptr;
  return std::make_shared<Engine>(EngineIdentity{std::move(device).value(), std::move(tls).value(), dir.path()});
}

// Looks for the relay word in the list the engine would advertise, so the tests see what a peer is
// told and not just the local flag.
bool offers_relay(Engine& engine) {
  const auto words = local_capabilities(engine);
  return std::find(words.begin(), words.end(), protocol::kCapabilityRelay) != words.end();
}

// The two device ids differ, so the comparison at the end of the second test would notice if they
// were swapped on the way to the hook.
PeerRoute relayed_route() {
  PeerRoute route;
  route.relay_routes.push_back(RelayRoute{std::string("relay"), DeviceIdBytes{1}, DeviceIdBytes{2}});
  return route;
}

TEST(RelayHooks, AnEngineWithoutThemHasNoRelay) {
  test_support::TempDir dir;
  auto engine = bare_engine(dir);
  ASSERT_NE(engine, nullptr);
  auto connector = build_peer_connector(*engine);
  ASSERT_TRUE(connector.ok());

  EXPECT_FALSE(local_relay_server_enabled(*engine));
  EXPECT_FALSE(offers_relay(*engine));
  // Nothing to assert here: without hooks the call has no callback to run and only has to return.
  rebuild_relay_peers(*engine);
  asio::io_context ctx;
  auto dialed = test_support::run(ctx, dial_relay_tunnel(*engine, *connector, relayed_route()));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().stage, "relay");
  EXPECT_EQ(dialed.error().code, "relay.unavailable");
}

TEST(RelayHooks, TheSessionLayerReachesTheRelayThroughThem) {
  test_support::TempDir dir;
  auto engine = bare_engine(dir);
  ASSERT_NE(engine, nullptr);
  auto connector = build_peer_connector(*engine);
  ASSERT_TRUE(connector.ok());

  int rebuilds = 0;
  std::vector<PeerRoute> dialed_routes;
  RelayHooks hooks;
  // Records the route and then fails with a code other than "relay.unavailable", so the error seen
  // by the test can only have come through this hook.
  hooks.open_tunnel = [&](Engine&, const transport::ClientConnector&,
                          const PeerRoute& route) -> asio::awaitable<Result<transport::SecureConnection, EngineFailure>> {
    dialed_routes.push_back(route);
    co_return fail(engine_failure("relay", "relay.tunnel_timeout"));
  };
  hooks.server_enabled = [](Engine&) { return true; };
  hooks.rebuild_peers = [&](Engine&) { ++rebuilds; };
  // The hooks are moved into the engine's part, so they must be complete by now; the local object
  // is not used again.
  engine->add_part(std::make_shared<RelayHooks>(std::move(hooks)));

  EXPECT_TRUE(local_relay_server_enabled(*engine));
  EXPECT_TRUE(offers_relay(*engine));
  rebuild_relay_peers(*engine);
  EXPECT_EQ(rebuilds, 1);
  asio::io_context ctx;
  auto dialed = test_support::run(ctx, dial_relay_tunnel(*engine, *connector, relayed_route()));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().code, "relay.tunnel_timeout");
  // Has to be an ASSERT, because front() on an empty vector is undefined.
  ASSERT_EQ(dialed_routes.size(), 1u);
  EXPECT_EQ(dialed_routes.front(), relayed_route());
}

}  // namespace
}  // namespace pelvane::ffi
