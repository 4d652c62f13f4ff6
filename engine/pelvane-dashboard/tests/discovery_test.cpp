// Discovery changes applied to an engine in this process: the discovered routes, their log
// lines, refused routes and their re-probe. Each test runs in a network namespace of its own
// (see enter_private_network), so the connect probes never leave the machine.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/discovery_thread.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/discovery/codes.hpp"
#include "pelvane/engine_testing/private_network.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveryObservation;
using transport::SocketAddress;
using test_network::enter_private_network;
using test_network::listen_on;

SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

std::string peer_text(std::uint8_t n) { return std::string(30, '0') + (n < 16 ? "0" : "") + ([&] {
  static const char* hex = "0123456789abcdef";
  std::string out;
  if (n >= 16) out.push_back(hex[n >> 4]);
  out.push_back(hex[n & 15]);
  return out;
}()); }

DiscoveryObservation observation(std::uint8_t peer, const std::string& instance, std::vector<SocketAddress> addresses) {
  DiscoveryObservation o;
  o.instance = instance;
  o.display_name = "Peer";
  o.capabilities = {"tls"};
  o.addresses = std::move(addresses);
  o.ttl = 120s;
  o.peer_id = *discovery::parse_txt_device_id(peer_text(peer));
  return o;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_network()) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
        FAIL() << "cannot create a network namespace";
      }
      GTEST_SKIP() << "needs root for a network namespace";
    }
    EngineStartConfig config;
    config.data_dir = m_dir / "engine";
    config.display_name = "tester";
    config.start_listener = false;
    auto started = start_engine(config);
    ASSERT_TRUE(started.ok()) << started.error().code;
    engine = std::move(started).value();
  }

  std::size_t log_count(std::string_view text) const {
    std::size_t count = 0;
    for (const auto& line : dashboard_log_lines(dashboard_of(*engine))) count += line.find(text) != std::string::npos;
    return count;
  }

  CodeResult<void> resolve(const DiscoveryObservation& o) { return apply_discovery_changes(engine, ResolvedChange{o}); }

  test_support::TempDir m_dir;
  std::shared_ptr<Engine> engine;
};

TEST_F(Discovery, ChangesKeepTheDiscoveredRoutes) {
  const std::string p1 = peer_text(1);
  auto o = observation(1, "one._pelvane._tcp.local", {addr("8.8.8.8:70"), addr("10.0.0.5:70"), addr("10.0.0.5:70")});
  engine->routes.set("fallback-x", PeerRoute{{addr("10.9.9.9:1")}, {}, ExpectedPeer::any()});

  ASSERT_TRUE(resolve(o).ok());
  auto route = engine->routes.get_discovered(p1);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->candidates, (std::vector<SocketAddress>{addr("10.0.0.5:70"), addr("8.8.8.8:70")}));
  EXPECT_EQ(route->expected_peer, ExpectedPeer::peer_id(p1));
  EXPECT_EQ(log_count("DISCOVERY resolved peer_id=" + p1 + " candidates=8.8.8.8:70,10.0.0.5:70,10.0.0.5:70"), 1u);

  // The same data again changes no route and logs nothing.
  const auto generation = engine->routes.generation();
  ASSERT_TRUE(resolve(o).ok());
  EXPECT_EQ(engine->routes.generation(), generation);
  EXPECT_EQ(log_count("DISCOVERY resolved"), 1u);

  // This device's own observation is dropped without a word.
  auto own = o;
  own.peer_id = local_peer_id(*engine);
  ASSERT_TRUE(resolve(own).ok());
  EXPECT_FALSE(engine->routes.get_discovered(discovery::device_id_to_hex(own.peer_id)));

  // Refusals carry the coordinator's code; an invalid field is logged with its path.
  struct Case {
    const char* name;
    void (*change)(DiscoveryObservation&);
    std::string_view code;
  };
  const std::vector<Case> refusals = {
      {"ttl 301 s", [](DiscoveryObservation& x) { x.ttl = 301s; }, discovery::codes::invalid_field},
      {"ttl 0", [](DiscoveryObservation& x) { x.ttl = 0s; }, discovery::codes::invalid_field},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    auto bad = observation(2, "two", {addr("10.0.0.6:70")});
    row.change(bad);
    auto refused = resolve(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, row.code);
  }
  EXPECT_EQ(log_count("DISCOVERY rejected field=observation.ttl"), 2u);
  EXPECT_FALSE(engine->routes.get_discovered(peer_text(2)));

  // A removed instance takes its device's route once the removal probe finds no answer; an
  // unknown one logs nothing.
  ASSERT_TRUE(apply_discovery_changes(engine, RemovedChange{"nobody"}).ok());
  EXPECT_EQ(log_count("DISCOVERY removed"), 0u);
  ASSERT_TRUE(apply_discovery_changes(engine, RemovedChange{"one._pelvane._tcp.local"}).ok());
  for (int i = 0; i < 300 && log_count("DISCOVERY removal_probe_failed peer_id=" + p1) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(engine->routes.get(p1));
  EXPECT_EQ(log_count("DISCOVERY removed instance=one._pelvane._tcp.local"), 1u);

  // A network change drops every discovered route, is logged even with none, and leaves the
  // other writers' routes alone.
  ASSERT_TRUE(resolve(o).ok());
  ASSERT_TRUE(apply_discovery_changes(engine, NetworkChangedChange{}).ok());
  ASSERT_TRUE(apply_discovery_changes(engine, NetworkChangedChange{}).ok());
  EXPECT_FALSE(engine->routes.get(p1));
  EXPECT_EQ(log_count("DISCOVERY network_changed"), 2u);
  EXPECT_TRUE(engine->routes.get("fallback-x"));
}

TEST_F(Discovery, RefusedRoutes) {
  const std::string p1 = peer_text(1);
  const std::vector<SocketAddress> both = {addr("10.0.0.5:70"), addr("8.8.8.8:70")};
  ASSERT_TRUE(resolve(observation(1, "one", both)).ok());

  struct Case {
    const char* name;
    std::string key;
    std::vector<SocketAddress> candidates;
  };
  const std::vector<Case> kept = {
      {"upper-case key", "0000000000000000000000000000000" + std::string("1"), {both[1], both[0]}},
      {"candidates in another order", p1, {both[1], both[0]}},
      {"fewer candidates", p1, {both[0]}},
      {"not a PeerId", "fallback-x", both},
      {"unknown peer", peer_text(9), both},
  };
  engine->routes.set("fallback-x", PeerRoute{both, {}, ExpectedPeer::peer_id(p1)});
  for (const auto& row : kept) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(withdraw_refused_route(*engine, row.key, row.candidates, "send"));
  }
  EXPECT_TRUE(engine->routes.get_discovered(p1));

  ASSERT_TRUE(withdraw_refused_route(*engine, p1, both, "send"));
  EXPECT_FALSE(engine->routes.get(p1));
  EXPECT_EQ(log_count("DISCOVERY refused_route_withdrawn reason=send peer_id=" + p1 +
                      " candidates=10.0.0.5:70,8.8.8.8:70"), 1u);

  // The same candidates again stay out; a probe is started at most once per 10 s.
  ASSERT_TRUE(resolve(observation(1, "one", {both[1]})).ok());
  ASSERT_TRUE(resolve(observation(1, "one", both)).ok());
  EXPECT_FALSE(engine->routes.get(p1));
  {
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    ASSERT_TRUE(dashboard_parts(*engine).refused.routes.contains(p1));
    EXPECT_TRUE(dashboard_parts(*engine).refused.routes.at(p1).last_probe_at.has_value());
  }
  // One new address brings the peer back at once.
  ASSERT_TRUE(resolve(observation(1, "one", {both[0], addr("10.0.0.7:70")})).ok());
  EXPECT_TRUE(engine->routes.get_discovered(p1));
  {
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    EXPECT_FALSE(dashboard_parts(*engine).refused.routes.contains(p1));
  }

  // 65 refused peers: the smallest key makes room. A network change forgets them all.
  for (std::uint8_t n = 10; n < 10 + 65; ++n) {
    const std::vector<SocketAddress> one = {SocketAddress::v4({10, 1, 0, n}, 70)};
    ASSERT_TRUE(resolve(observation(n, "peer" + std::to_string(n), one)).ok());
    ASSERT_TRUE(withdraw_refused_route(*engine, peer_text(n), one, "refresh"));
  }
  {
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    EXPECT_EQ(dashboard_parts(*engine).refused.routes.size(), kMaxRefusedRoutes);
    EXPECT_FALSE(dashboard_parts(*engine).refused.routes.contains(peer_text(10)));
    EXPECT_TRUE(dashboard_parts(*engine).refused.routes.contains(peer_text(74)));
  }
  ASSERT_TRUE(apply_discovery_changes(engine, NetworkChangedChange{}).ok());
  std::lock_guard guard(dashboard_parts(*engine).refused.lock);
  EXPECT_TRUE(dashboard_parts(*engine).refused.routes.empty());
}

TEST_F(Discovery, RefusedPeerIsProbedAndRestored) {
  const std::string p1 = peer_text(1);
  const SocketAddress silent = addr("10.213.9.2:7000");
  const SocketAddress closed = addr("10.213.9.1:7001");
  const SocketAddress open = addr("10.213.9.1:7002");
  const int listener = listen_on(open);
  ASSERT_GE(listener, 0);

  EXPECT_TRUE(connect_probe({closed, open}, 1000ms));
  EXPECT_FALSE(connect_probe({closed}, 1000ms));
  EXPECT_FALSE(connect_probe({}, 1000ms));

  // Refused with the silent and the open address; observed again with the same two, the
  // probe passes the silent one after its second and finds the open one.
  const std::vector<SocketAddress> candidates = {silent, open};
  ASSERT_TRUE(resolve(observation(1, "one", candidates)).ok());
  auto route = engine->routes.get_discovered(p1);
  ASSERT_TRUE(route);
  ASSERT_TRUE(withdraw_refused_route(*engine, p1, route->candidates, "send"));
  ASSERT_TRUE(resolve(observation(1, "one", {silent, open})).ok());
  for (int i = 0; i < 100 && !engine->routes.get_discovered(p1); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(engine->routes.get_discovered(p1));
  EXPECT_EQ(log_count("DISCOVERY refused_route_restored peer_id=" + p1), 1u);

  // A peer that does not answer stays withdrawn; its probe mark is cleared afterwards.
  ::close(listener);
  route = engine->routes.get_discovered(p1);
  ASSERT_TRUE(withdraw_refused_route(*engine, p1, route->candidates, "refresh"));
  ASSERT_TRUE(resolve(observation(1, "one", {closed})).ok());  // a new address: applied
  route = engine->routes.get_discovered(p1);
  ASSERT_TRUE(withdraw_refused_route(*engine, p1, route->candidates, "refresh"));
  ASSERT_TRUE(resolve(observation(1, "one", {closed})).ok());
  bool cleared = false;
  for (int i = 0; i < 100 && !cleared; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    cleared = dashboard_parts(*engine).refused.routes.contains(p1) && !dashboard_parts(*engine).refused.routes.at(p1).probe_in_flight;
  }
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(engine->routes.get(p1));
}

}  // namespace
}  // namespace pelvane::ffi
