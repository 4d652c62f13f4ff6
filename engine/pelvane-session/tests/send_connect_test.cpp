// The connection step of a send inside one engine: the cancel race, the withdrawal of a
// refusing discovered route, and the relay shapes.

#include <sched.h>

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/send_connect.hpp"
#include "pelvane/testing/coroutine.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::count_log;

// Runs the operation on a strand of ctx until it returns.
template <class T>
T run_on_strand(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(asio::make_strand(ctx), test_support::store_into(out, std::move(task)), asio::detached);
  ctx.restart();
  while (!out) ctx.run_one();
  return std::move(*out);
}

// An engine without a listener, with the peer connector of its TLS identity.
class ClientEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    test = engine_test::start_test_engine(false);
    ASSERT_TRUE(test->engine);
    auto built = build_peer_connector(*test->engine);
    ASSERT_TRUE(built.ok());
    connector = std::move(built).value();
  }
  std::unique_ptr<engine_test::TestEngine> test;
  transport::ClientConnector connector;
};

TEST_F(ClientEngine, CancelWinsWhileTheRouteIsAwaited) {
  auto& engine = *test->engine;
  {
    std::lock_guard guard(engine.transfer_control.lock);
    engine.transfer_control.states["t1"] = TransferControlState::Running;
  }
  asio::io_context ctx;
  auto control = [&](TransferControlState state) {
    {
      std::lock_guard guard(engine.transfer_control.lock);
      engine.transfer_control.states["t1"] = state;
    }
    engine.transfer_control.signal.notify_all();
    engine.routes.notify_change();
  };
  asio::steady_timer pause(ctx, std::chrono::milliseconds(100));
  pause.async_wait([&](std::error_code) { control(TransferControlState::Paused); });
  asio::steady_timer cancel(ctx, std::chrono::milliseconds(300));
  cancel.async_wait([&](std::error_code) { control(TransferControlState::Cancelled); });
  auto outcome = run_on_strand(ctx, connect_or_cancel(engine, "t1", "absent", connector));
  EXPECT_TRUE(std::holds_alternative<ConnectCancelled>(outcome));
  // The dropped attempt stops waiting for its route at once and writes nothing more.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(count_log(engine, "SEND "), 0u);
}

TEST_F(ClientEngine, AFailureWinsOverAQuietCancelWait) {
  auto& engine = *test->engine;
  DeviceIdBytes peer{};
  peer[0] = 0xab;
  engine.routes.set("relayed", PeerRoute{{}, {RelayRoute{std::nullopt, {}, peer}}, ExpectedPeer::device(peer)});
  asio::io_context ctx;
  auto outcome = run_on_strand(ctx, connect_or_cancel(engine, "t2", "relayed", connector));
  ASSERT_TRUE(std::holds_alternative<EngineFailure>(outcome));
  const auto& failure = std::get<EngineFailure>(outcome);
  EXPECT_EQ(failure.code, "relay.server_disabled");  // the local relay route, with the server off
  EXPECT_EQ(failure.stage, "relay");
  EXPECT_EQ(failure.message, "All direct and relay connection candidates failed.");
  EXPECT_EQ(count_log(engine, "SEND route_lookup"), 1u);  // not retryable
}

TEST_F(ClientEngine, ADiscoveredRouteThatKeepsRefusingIsWithdrawn) {
  // Discovery takes no loopback address: this process gets a network of its own whose only
  // address refuses every connection.
  if (::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 10.213.10.1/32 dev lo") != 0) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << "cannot create a network namespace";
    }
    GTEST_SKIP() << "needs root for a network namespace";
  }
  auto& engine = *test->engine;
  discovery::DiscoveryObservation seen;
  seen.instance = "refusing._pelvane._tcp.local";
  seen.display_name = "Refusing";
  seen.capabilities = {"tls"};
  seen.addresses = {transport::SocketAddress::v4({10, 213, 10, 1}, 1)};
  seen.ttl = std::chrono::seconds(120);
  seen.peer_id.fill(0x5c);
  auto applied = apply_discovery_changes(test->engine, ResolvedChange{seen});
  ASSERT_TRUE(applied.ok()) << applied.error().code << " " << applied.error().detail;
  std::string route_key;  // the PeerId text
  for (int i = 0; i < 16; ++i) route_key += "5c";
  ASSERT_TRUE(engine.routes.get(route_key).has_value());

  asio::io_context ctx;
  auto connected = run_on_strand(ctx, connect_send_peer(engine, "t3", route_key, connector));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().code, "connection.peer_unreachable");
  EXPECT_EQ(count_log(engine, "stage=connection code=connection.peer_unreachable causes=c1=ConnectionRefused"), 4u);
  EXPECT_EQ(count_log(engine, "DISCOVERY refused_route_withdrawn reason=send peer_id=" + route_key +
                                  " candidates=10.213.10.1:1"),
            1u);
  EXPECT_FALSE(engine.routes.get(route_key).has_value());
}

// A stranger at one candidate that presents another identity than the route's PeerId is another
// device: the send goes on with the next candidate and reaches the peer. The two loopback
// candidates race together, so each round lets either win; rounds repeat until the stranger
// has answered first at least once.
TEST_F(ClientEngine, AnotherDeviceAtOneCandidateIsPassedOver) {
  auto& engine = *test->engine;
  auto peer = engine_test::start_test_engine(true);
  auto stranger = engine_test::start_test_engine(true);
  ASSERT_TRUE(peer->engine && stranger->engine);
  const auto peer_id = peer_id_text(peer->engine->identity().device.device_id());
  const auto at = [](Engine& e) {
    return transport::SocketAddress::v4({127, 0, 0, 1}, e.listener.port.load());
  };
  engine.routes.set(peer_id, PeerRoute{{at(*stranger->engine), at(*peer->engine)}, {}, ExpectedPeer::peer_id(peer_id)});

  asio::io_context ctx;
  std::size_t passed_over = 0;
  for (int round = 0; round < 20 && passed_over == 0; ++round) {
    SCOPED_TRACE(round);
    auto connected =
        run_on_strand(ctx, connect_send_peer(engine, "t" + std::to_string(round), peer_id, connector));
    ASSERT_TRUE(connected.ok()) << connected.error().code;
    EXPECT_EQ(connected->peer.peer.device_id, peer->engine->identity().device.device_id());
    (void)run_on_strand(ctx, transport::close_connection(connected->connection));
    passed_over = count_log(engine, "stage=authentication code=identity.peer_not_at_address");
  }
  EXPECT_GE(passed_over, 1u) << "the stranger never answered first";
  EXPECT_EQ(count_log(engine, "identity.key_changed"), 0u);
  EXPECT_TRUE(engine.routes.get(peer_id).has_value());
}

TEST_F(ClientEngine, ForcedRelayLeavesTheCandidatesAlone) {
  auto& engine = *test->engine;
  engine.identity_for_testing().force_relay = true;
  asio::io_context ctx;
  asio::ip::tcp::acceptor direct(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const auto candidate = transport::SocketAddress::v4({127, 0, 0, 1}, direct.local_endpoint().port());
  PeerRoute route{{candidate}, {RelayRoute{std::string("relay"), {}, {}}}, ExpectedPeer::any()};
  auto connected = run_on_strand(ctx, connect_by_route(engine, connector, route));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().failure.stage, "relay");
  EXPECT_EQ(connected.error().causes, "relay");
  EXPECT_FALSE(connected.error().route_refused);
  EXPECT_EQ(count_log(engine, "RELAY_ROUTE using_relay peer=000000000000 relay=000000000000"), 1u);
  EXPECT_EQ(count_log(engine, "RELAY_ROUTE direct_"), 0u);
  direct.non_blocking(true);
  std::error_code ec;
  (void)direct.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);  // nobody dialled the candidate
}

}  // namespace
}  // namespace pelvane::ffi
