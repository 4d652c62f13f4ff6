// Saved devices against a real database: the fallback id, the address merge of a save and the
// routes it rewrites, and forgetting an address.

#include <set>

#include <gtest/gtest.h>

#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/pairing.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::log_has;
using transport::SocketAddress;

// Saves and forgets devices through an engine with a live database, then reads the outcome back
// from three places that have to agree: the stored row, the route table and the log. Tests seed
// engine.routes first, because a save merges the candidates of the route whose key it is given
// with the answering address and the stored ones. One device can be reached under several keys:
// its qr fallback id, a manual fallback id and its plain peer id. The last test covers a pairing
// handshake that runs in the background and must leave no row behind.
SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }

std::vector<SocketAddress> numbered(std::uint16_t first, std::size_t count) {
  std::vector<SocketAddress> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(SocketAddress::v4({10, 0, 0, 1}, first + i));
  return out;
}

std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& each : addresses) out.push_back(each.to_string());
  return out;
}

// Holds the storage lock only for the query and returns the row by value, so a test can go on
// using it after the lock is released. Empty when the device has no row.
std::optional<storage::ManualDeviceRow> row_of(Engine& engine, const DeviceIdBytes& id) {
  std::lock_guard guard(engine.storage.lock);
  return *engine.storage.repository->get_manual_device(id);
}

TEST(FallbackDeviceId, IsAPrefixedHexDigestOfKindAndKey) {
  DeviceIdBytes zero{};
  DeviceIdBytes one{};
  // Differs from zero in the last byte only, so a digest that ignored the tail of the key would
  // give both the same id.
  one[31] = 1;
  const std::vector<std::string> ids = {
      fallback_device_id("qr", ByteView(zero.data(), zero.size())),
      fallback_device_id("qr", ByteView(one.data(), one.size())),
      fallback_device_id("manual", as_bytes("192.168.1.20:4000")),
      fallback_device_id("manual", as_bytes("192.168.1.20:4000 ")),
      fallback_device_id("manual", ByteView(zero.data(), zero.size())),
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // Nine characters of prefix and 32 hex digits make 41, which is why the search for a foreign
    // character starts at index 9.
    ASSERT_EQ(id.size(), 41u);
    EXPECT_TRUE(id.starts_with("fallback-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  }
  // A set drops duplicates, so equal sizes mean that kind, last byte and even a trailing space
  // each change the id.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The qr helper has to agree with the general function for kind "qr", since routes are stored
  // under one and looked up under the other.
  EXPECT_EQ(qr_fallback_id(zero), ids[0]);
  EXPECT_EQ(fallback_device_id("manual", as_bytes("192.168.1.20:4000")), ids[2]);
}

// An engine with its database, and one device to save.
class SavedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    test = engine_test::start_test_engine(false);
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference the
    // engine without checking it again.
    ASSERT_TRUE(test->engine);
    device[0] = 0xab;
  }
  std::unique_ptr<engine_test::TestEngine> test;
  DeviceIdBytes device{};
};

TEST_F(SavedDevice, SaveMergesTheAnswerFirstThenRoutesThenStoredUpToEight) {
  auto& engine = *test->engine;
  const auto qr_id = qr_fallback_id(device);
  const auto manual_id = fallback_device_id("manual", as_bytes("typed"));

  // Stored before: two addresses; a typed route of three (one of them stored); a discovered
  // route of the same device.
  save_paired_device(engine, qr_id, device, "Old", "Linux", addr("10.0.0.1:7001"), SaveOrigin::reverse);
  // The newer answer goes in front of the older one, and keep_stored leaves the origin at reverse.
  save_paired_device(engine, qr_id, device, "Old", "Linux", addr("10.0.0.1:7002"), SaveOrigin::keep_stored);
  EXPECT_EQ(row_of(engine, device)->addresses, (std::vector<std::string>{"10.0.0.1:7002", "10.0.0.1:7001"}));
  EXPECT_EQ(row_of(engine, device)->origin, storage::ManualDeviceOrigin::reverse);
  // Removed so that finding this key again further down shows that a save under manual_id writes
  // the qr route as well.
  engine.routes.erase(qr_id);
  engine.routes.set(manual_id, PeerRoute{{addr("10.0.0.1:7101"), addr("10.0.0.1:7001"), addr("10.0.0.1:7102")},
                                         {},
                                         ExpectedPeer::any()});
  // Fifteen candidates leave one free place below the discovered limit, which the answering
  // address will take.
  engine.routes.set(peer_id_text(device), PeerRoute{numbered(7200, 15), {}, ExpectedPeer::peer_id(peer_id_text(device))});

  // The merge runs 7000 (answer), 7101, 7001, 7102 (route), then stored 7002. Stored 7001 is
  // already in the list and is skipped, which leaves five addresses and nothing evicted.
  save_paired_device(engine, manual_id, device, "New", "macOS", addr("10.0.0.1:7000"), SaveOrigin::added);
  const std::vector<std::string> merged = {"10.0.0.1:7000", "10.0.0.1:7101", "10.0.0.1:7001", "10.0.0.1:7102",
                                           "10.0.0.1:7002"};
  auto row = row_of(engine, device);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->addresses, merged);
  EXPECT_EQ(row->origin, storage::ManualDeviceOrigin::added);
  EXPECT_EQ(row->display_name, "New");
  EXPECT_TRUE(log_has(engine, "PAIR saved peer_id=" + peer_id_text(device) + " addresses=5 evicted=0"));
  // Both keys now expect the device at the merged addresses; the discovered route grew to 16.
  for (const auto& key : {qr_id, manual_id}) {
    auto route = engine.routes.get(key);
    ASSERT_TRUE(route) << key;
    EXPECT_EQ(texts(route->candidates), merged);
    EXPECT_EQ(route->expected_peer, ExpectedPeer::device(device));
  }
  auto discovered = engine.routes.get(peer_id_text(device));
  ASSERT_TRUE(discovered);
  ASSERT_EQ(discovered->candidates.size(), kMaxDiscoveredCandidates);
  // The discovered route is extended rather than replaced: the answer goes to its end, whereas it
  // leads the two routes of the saved device.
  EXPECT_EQ(discovered->candidates.back(), addr("10.0.0.1:7000"));

  // A route of ten: the answer first, then seven of them; reverse does not undo "added".
  engine.routes.set(manual_id, PeerRoute{numbered(7300, 10), {}, ExpectedPeer::any()});
  engine.routes.erase(qr_id);
  // The answer 7009 takes one of eight places and 7300 to 7306 fill the other seven, so 7307 to
  // 7309 and the previously stored addresses fall out.
  save_paired_device(engine, manual_id, device, "New", "macOS", addr("10.0.0.1:7009"), SaveOrigin::reverse);
  row = row_of(engine, device);
  ASSERT_EQ(row->addresses.size(), kMaxSavedAddresses);
  EXPECT_EQ(row->addresses.front(), "10.0.0.1:7009");
  EXPECT_EQ(row->addresses.back(), "10.0.0.1:7306");
  EXPECT_EQ(row->origin, storage::ManualDeviceOrigin::added);
}

TEST_F(SavedDevice, ForgetRemovesOneAddressAndTheRowWithItsLast) {
  auto& engine = *test->engine;
  const auto qr_id = qr_fallback_id(device);
  const auto peer = peer_id_text(device);
  // Seeded before the save so that the row takes both addresses: :1 as the answer and :2 from the
  // route.
  engine.routes.set(qr_id, PeerRoute{{addr("10.0.0.2:1"), addr("10.0.0.2:2")}, {}, ExpectedPeer::any()});
  save_paired_device(engine, qr_id, device, "D", "Linux", addr("10.0.0.2:1"), SaveOrigin::added);
  // Shares only :2 with the saved device, so the checks can tell what was removed from which
  // route.
  engine.routes.set(peer, PeerRoute{{addr("10.0.0.2:2"), addr("10.0.0.2:3")}, {}, ExpectedPeer::peer_id(peer)});

  // Through the discovered key: the saved device holding the address loses it, and so does the
  // discovered route while it has another candidate.
  forget_paired_address(engine, peer, addr("10.0.0.2:2"));
  EXPECT_EQ(row_of(engine, device)->addresses, std::vector<std::string>{"10.0.0.2:1"});
  EXPECT_EQ(texts(engine.routes.get(qr_id)->candidates), std::vector<std::string>{"10.0.0.2:1"});
  EXPECT_EQ(texts(engine.routes.get(peer)->candidates), std::vector<std::string>{"10.0.0.2:3"});
  EXPECT_TRUE(log_has(engine, "PAIR address_forgotten peer_id=" + peer + " remaining=1"));

  // The last address: the row and the qr route go.
  forget_paired_address(engine, qr_id, addr("10.0.0.2:1"));
  EXPECT_FALSE(row_of(engine, device));
  EXPECT_FALSE(engine.routes.get(qr_id));
  // The count is of addresses left in the row, and the line is written even when the row itself
  // goes.
  EXPECT_TRUE(log_has(engine, "PAIR address_forgotten peer_id=" + peer + " remaining=0"));

  // A typed route names no saved device: nothing is logged.
  engine.routes.set("typed", PeerRoute{{addr("10.0.0.2:9")}, {}, ExpectedPeer::any()});
  forget_paired_address(engine, "typed", addr("10.0.0.2:9"));
  // Still the two lines from above, so the third call added none.
  EXPECT_EQ(engine_test::count_log(engine, "PAIR address_forgotten"), 2u);
}

TEST_F(SavedDevice, AnInboundPeerIsRememberedAtItsAnnouncedPortOnlyWhenDirect) {
  auto& engine = *test->engine;
  struct Case {
    const char* name;
    bool relayed;
    std::optional<std::uint16_t> port;
    const char* remote;
    std::optional<std::string> stored;
  };
  // The cases share one device and one database. Those that expect no row must come first, because
  // a row saved by an earlier case would make them fail.
  const std::vector<Case> cases = {
      {"relayed", true, 7000, "10.0.0.3:50000", std::nullopt},
      {"no port announced", false, std::nullopt, "10.0.0.3:50000", std::nullopt},
      {"announced port, not the source port", false, 7000, "10.0.0.3:50000", "10.0.0.3:7000"},
      {"IPv6 without scope or flow", false, 7001, "[fe80::3%2]:50000", "[fe80::3]:7001"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    AuthenticatedPeer peer;
    peer.peer.device_id = device;
    peer.display_name = "Inbound";
    peer.platform = "Linux";
    peer.listen_port = row.port;
    // Port 50000 is only the source port of the peer's connection. The saved address joins the
    // remote IP with the announced listen port, and the IPv6 scope %2 is dropped.
    remember_qr_peer(engine, row.relayed, addr(row.remote), peer);
    auto stored = row_of(engine, device);
    if (!row.stored) {
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(stored);
    // The fourth case saves onto the row left by the third, so the newest address is expected in
    // front rather than alone.
    EXPECT_EQ(stored->addresses.front(), *row.stored);
    EXPECT_EQ(stored->origin, storage::ManualDeviceOrigin::reverse);
    EXPECT_EQ(engine.routes.get(qr_fallback_id(device))->candidates.front().to_string(), *row.stored);
  }
}

TEST(SpawnPairHandshake, RunsOnTheSessionRuntimeAndLogsItsFailure) {
  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  // Nothing is expected to listen on loopback port 1, so the connect is refused and the handshake
  // ends with peer_unreachable.
  spawn_pair_handshake(test->engine, "fallback-refused", PeerRoute{{addr("127.0.0.1:1")}, {}, ExpectedPeer::any()});
  // The handshake runs in the background, so its log line is polled for. Once it is there, the
  // empty device list below shows that a failed handshake saves nothing.
  EXPECT_TRUE(engine_test::eventually(
      [&] { return log_has(engine, "PAIR handshake_failed target_id=fallback-refused code=connection.peer_unreachable"); }));
  std::lock_guard guard(engine.storage.lock);
  EXPECT_TRUE(engine.storage.repository->list_manual_devices()->empty());
}

}  // namespace
}  // namespace pelvane::ffi
