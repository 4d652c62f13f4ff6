// The pairing probe over stored paired devices and the refresh re-verification of discovered
// peers, in a network namespace of this process (connects to 10.213.9.1 are refused or
// accepted at once, nothing leaves the machine).

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/discovery_leases.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/probe_loops.hpp"
#include "pelvane/discovery/records.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/engine_testing/private_network.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/runtime.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using namespace std::chrono_literals;
using engine_test::count_log;
using transport::SocketAddress;

// Drives the background probes by hand and checks what each pass does to the dashboard list, the
// route table and the log. A listening socket on port 7002 plays the device that answers, and
// other ports of the same address play the silent ones. Stored devices enter through the database,
// discovered peers through apply_discovery_changes, and both are then judged by whether a connect
// succeeds. Some passes finish before the call returns, while lease, removal and refresh checks go
// on in the background and are awaited by polling the log. Snapshot revisions show whether a pass
// published anything.
SocketAddress addr(const std::string& text) { return *SocketAddress::parse(text); }

// Thirty zeros and two hex digits form a 32-character id: 17 ends in "11", 18 in "12". The buffer
// holds two digits and the terminator, so n must stay within 0 to 255.
std::string peer_text(int n) {
  char buffer[3];
  std::snprintf(buffer, sizeof buffer, "%02x", n);
  return std::string(30, '0') + buffer;
}

// Matches the id that store_paired writes for the same seed, so qr_fallback_id(filled(1)) is the
// dashboard id of the row stored with seed 1.
DeviceIdBytes filled(std::uint8_t seed) {
  DeviceIdBytes id;
  id.fill(seed);
  return id;
}

class ProbeLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the engine starts, because on Linux a new thread inherits the network namespace
    // of the thread that creates it.
    if (!test_network::enter_private_network()) {
      // With CI set to exactly "true" a missing namespace is a failure, so that these tests cannot
      // drop out of a CI run unnoticed. Elsewhere they are skipped.
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
        FAIL() << "cannot create a network namespace";
      }
      GTEST_SKIP() << "needs root for a network namespace";
    }
    test = engine_test::start_test_engine(false);
    engine = test->engine;
  }

  // Writes the row straight to the database without a route or a dashboard entry, so whatever
  // shows up later was put there by the probe. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void store_paired(std::uint8_t seed, const std::string& address) {
    storage::ManualDeviceRow row;
    row.device_id.fill(seed);
    row.addresses = {address};
    row.display_name = "Paired " + std::to_string(seed);
    row.platform = "Linux";
    row.last_connected_at = seed;
    std::lock_guard guard(engine->storage.lock);
    ASSERT_TRUE(engine->storage.repository->upsert_manual_device(row).ok());
  }

  static bool listed(const std::string& id) {
    const auto snapshot = dashboard_snapshot(dashboard);
    return std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                       [&](const auto& device) { return device.device_id == id; });
  }

  // Feeds one resolved record under the instance name "peer" plus the number, the name that tests
  // later pass to RemovedChange. Calling it again with the same number updates that instance. The
  // default lease of 120 seconds outlasts the tests, so only those passing a shorter one see it
  // expire.
  void observe(int peer, const SocketAddress& address, std::chrono::seconds ttl = 120s) {
    discovery::DiscoveryObservation o;
    o.instance = "peer" + std::to_string(peer);
    o.display_name = "Peer";
    o.capabilities = {"tls"};
    o.addresses = {address};
    o.ttl = ttl;
    o.peer_id = *discovery::parse_txt_device_id(peer_text(peer));
    ASSERT_TRUE(apply_discovery_changes(engine, ResolvedChange{o}).ok());
  }

  std::unique_ptr<engine_test::TestEngine> test;
  // Declared after test, so this reference is released first when the fixture is destroyed.
  std::shared_ptr<Engine> engine;
};

TEST_F(ProbeLoops, PairingProbeShowsAndHidesStoredDevices) {
  const SocketAddress open = addr("10.213.9.1:7002");
  int listener = test_network::listen_on(open);
  ASSERT_GE(listener, 0);
  store_paired(1, "10.213.9.1:7002");
  store_paired(2, "10.213.9.1:7001");  // refused
  const std::string answering = qr_fallback_id(filled(1));
  const std::string silent = qr_fallback_id(filled(2));
  ASSERT_TRUE(start_session_runtime(engine, {}, -1).ok());  // for the reconnect handshakes

  probe_paired_devices(engine);
  EXPECT_TRUE(listed(answering));
  EXPECT_FALSE(listed(silent));
  // checked counts both stored devices, while shown and hidden count changes. The refused device
  // was not listed before, so it does not count as hidden.
  EXPECT_EQ(count_log(*engine, "PAIR probe checked=2 shown=1 hidden=0"), 1u);
  // The newly shown device was reconnected before the pass ended; a plain socket fails it.
  EXPECT_EQ(count_log(*engine, "PAIR reconnect_handshake_failed target_id=" + answering), 1u);
  auto route = engine->routes.get(answering);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->candidates, std::vector<SocketAddress>{open});
  {
    const auto snapshot = dashboard_snapshot(dashboard);
    const auto& device = *std::find_if(snapshot.devices.begin(), snapshot.devices.end(),
                                       [&](const auto& d) { return d.device_id == answering; });
    EXPECT_EQ(device.display_name, "Paired 1");
    EXPECT_EQ(device.platform, "Linux");
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "01";
    EXPECT_EQ(device.verified_identity, hex);
    // The identity comes from the stored row. It is displayed, but with the handshake failed the
    // device does not count as verified.
    EXPECT_FALSE(device.verified);
  }

  // Nothing changed: no publication, no log line.
  const auto revision = dashboard_snapshot(dashboard).revision;
  probe_paired_devices(engine);
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, revision);
  // The shorter prefix matches the line of any pass, so one match means that the second pass
  // logged nothing.
  EXPECT_EQ(count_log(*engine, "PAIR probe checked="), 1u);

  // It stops answering: hidden, its device-route key gone.
  ::close(listener);
  probe_paired_devices(engine);
  EXPECT_FALSE(listed(answering));
  EXPECT_EQ(count_log(*engine, "PAIR probe checked=2 shown=0 hidden=1"), 1u);
  EXPECT_FALSE(lock_dashboard_state(dashboard)->device_routes.contains(answering));

  // Answering again while discovery lists the peer: neither shown nor counted.
  listener = test_network::listen_on(open);
  ASSERT_GE(listener, 0);
  update_dashboard(dashboard, [&](DashboardState& state) {
    bridge::DashboardDevice discovered;
    // Discovery lists the device under its peer id, not its fallback id. The probe has to see that
    // both mean the same device, or it would appear twice.
    discovered.device_id = peer_id_text(filled(1));
    state.devices.push_back(discovered);
    return true;
  });
  probe_paired_devices(engine);
  EXPECT_FALSE(listed(answering));
  EXPECT_EQ(count_log(*engine, "PAIR probe checked="), 2u);
  ::close(listener);
}

TEST_F(ProbeLoops, PairingProbeWithoutStoredDevicesIsQuiet) {
  const auto revision = dashboard_snapshot(dashboard).revision;
  probe_paired_devices(engine);
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, revision);
  // Even the bare "PAIR" prefix must find nothing, so a pass without rows writes no pairing line
  // of any kind.
  EXPECT_EQ(count_log(*engine, "PAIR"), 0u);
}

TEST_F(ProbeLoops, RefreshWithdrawsSeventeenSilentPeersInTwoBatches) {
  const SocketAddress open = addr("10.213.9.1:7002");
  const int listener = test_network::listen_on(open);
  ASSERT_GE(listener, 0);
  // Peers 1 to 17 get ports 7101 to 7117, where nobody listens, so each is refused at an address
  // of its own. Only peer 18 points at the listener.
  for (int peer = 1; peer <= 17; ++peer) observe(peer, addr("10.213.9.1:" + std::to_string(7100 + peer)));
  observe(18, open);
  ASSERT_EQ(engine->routes.discovered_routes().size(), 18u);

  EXPECT_EQ(refresh_verified_peers(*engine), 17u);
  EXPECT_EQ(count_log(*engine, "DISCOVERY refresh_verified checked=18 removed=17"), 1u);
  // Each withdrawn peer gets a line of its own, next to the single summary line of the pass.
  EXPECT_EQ(count_log(*engine, "DISCOVERY refused_route_withdrawn reason=refresh"), 17u);
  const auto left = engine->routes.discovered_routes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, peer_text(18));
  ::close(listener);

  // Nothing left that fails: both numbers of a quiet refresh.
  EXPECT_EQ(refresh_verified_peers(*engine), 1u);
  EXPECT_EQ(refresh_verified_peers(*engine), 0u);
  EXPECT_EQ(count_log(*engine, "DISCOVERY refresh_verified checked=0 removed=0"), 1u);
}

TEST_F(ProbeLoops, RefreshTwiceStartsOneVerification) {
  observe(1, addr("10.213.9.1:7101"));
  const auto before = dashboard_snapshot(dashboard).revision;
  const auto generation = dashboard_parts(*engine).discovery.refresh_generation.load();
  const auto first = refresh_dashboard(dashboard, engine);
  const auto second = refresh_dashboard(dashboard, engine);
  EXPECT_EQ(first.error_code, std::nullopt);
  EXPECT_GT(first.snapshot.revision, before);
  EXPECT_GT(second.snapshot.revision, first.snapshot.revision);
  // Both calls advance the generation, although only one verification may report in the end.
  EXPECT_EQ(dashboard_parts(*engine).discovery.refresh_generation.load(), generation + 2);
  for (int i = 0; i < 100 && count_log(*engine, "DISCOVERY refresh_verified") == 0; ++i) std::this_thread::sleep_for(50ms);
  // The loop above stops at the first line. This extra wait gives a second verification time to
  // show itself, without which the count of one could pass too early.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_log(*engine, "DISCOVERY refresh_verified checked=1 removed=1"), 1u);

  // Without an engine it still answers with a raised revision.
  const auto alone = refresh_dashboard(dashboard, nullptr);
  EXPECT_GT(alone.snapshot.revision, second.snapshot.revision);
  EXPECT_EQ(alone.snapshot.discovery_status, bridge::DiscoveryStatus::ready);
}

TEST_F(ProbeLoops, ExpiredLeasesAreProbedFirst) {
  const SocketAddress open = addr("10.213.9.1:7002");
  const int listener = test_network::listen_on(open);
  ASSERT_GE(listener, 0);
  observe(1, open, 1s);
  observe(2, addr("10.213.9.1:7101"), 1s);
  // Slightly longer than the one-second leases, so both have run out.
  std::this_thread::sleep_for(1100ms);

  // Without host discovery the engine's own discovery expires its records itself.
  expire_discovery_leases(engine);
  // With host_discovery still off the call leaves both routes alone, expired or not.
  EXPECT_EQ(engine->routes.discovered_routes().size(), 2u);

  dashboard_parts(*engine).discovery.host_discovery = true;
  expire_discovery_leases(engine);
  expire_discovery_leases(engine);  // the probes run: no second probe per peer
  // Waits up to two seconds for one line per peer: a renewal for peer 1 and a failure for peer 2.
  for (int i = 0; i < 100 && count_log(*engine, "DISCOVERY lease_") < 2; ++i) std::this_thread::sleep_for(20ms);
  const auto probing = [&] {
    std::lock_guard guard(dashboard_parts(*engine).probing.lock);
    return !dashboard_parts(*engine).probing.peers.empty();
  };
  // A result line does not prove that the probe has left the peers set, so the routes are checked
  // and the listener is closed only once that set is empty.
  for (int i = 0; i < 100 && probing(); ++i) std::this_thread::sleep_for(20ms);
  // Exactly one line although expiry was called twice, which shows that a peer already being
  // probed is not probed again.
  EXPECT_EQ(count_log(*engine, "DISCOVERY lease_renewed_by_probe peer_id=" + peer_text(1)), 1u);
  EXPECT_EQ(count_log(*engine, "DISCOVERY lease_probe_failed peer_id=" + peer_text(2)), 1u);
  const auto left = engine->routes.discovered_routes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, peer_text(1));
  ::close(listener);
}

TEST_F(ProbeLoops, AVanishedDeviceIsProbedBeforeItGoes) {
  const SocketAddress open = addr("10.213.9.1:7002");
  const int listener = test_network::listen_on(open);
  ASSERT_GE(listener, 0);
  dashboard_parts(*engine).discovery.host_discovery = true;
  observe(1, open);
  observe(2, addr("10.213.9.1:7101"));
  const auto probing = [&] {
    std::lock_guard guard(dashboard_parts(*engine).probing.lock);
    return !dashboard_parts(*engine).probing.peers.empty();
  };
  // Two instances of one peer: the first to go is not its last, and no probe starts.
  {
    // Built by hand because observe() derives the instance name from the peer number. Here the
    // same peer id needs a second name.
    discovery::DiscoveryObservation second;
    second.instance = "peer1-second";
    second.display_name = "Peer";
    second.capabilities = {"tls"};
    second.addresses = {open};
    second.ttl = 120s;
    second.peer_id = *discovery::parse_txt_device_id(peer_text(1));
    ASSERT_TRUE(apply_discovery_changes(engine, ResolvedChange{second}).ok());
    ASSERT_TRUE(apply_discovery_changes(engine, RemovedChange{"peer1-second"}).ok());
    EXPECT_FALSE(probing());
  }

  ASSERT_TRUE(apply_discovery_changes(engine, RemovedChange{"peer1"}).ok());
  ASSERT_TRUE(apply_discovery_changes(engine, RemovedChange{"peer2"}).ok());
  // Both conditions are needed: the set may be empty before a probe begins, and the log lines
  // alone do not show that the probes have ended. The limit is 200 rounds of 20 ms, about four
  // seconds.
  for (int i = 0; i < 200 && (probing() || count_log(*engine, "DISCOVERY removal_") < 2); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count_log(*engine, "DISCOVERY removed instance=peer1"), 1u);
  EXPECT_EQ(count_log(*engine, "DISCOVERY removal_kept_by_probe peer_id=" + peer_text(1)), 1u);
  EXPECT_EQ(count_log(*engine, "DISCOVERY removal_probe_failed peer_id=" + peer_text(2)), 1u);
  // Peer 1 has lost its last instance, yet it stays listed with its route because its address
  // accepted the connect.
  EXPECT_TRUE(listed(peer_text(1)));
  EXPECT_FALSE(listed(peer_text(2)));
  const auto left = engine->routes.discovered_routes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, peer_text(1));

  // A peer re-observed while its probe ran is left to the newer data.
  observe(3, addr("10.213.9.1:7102"));
  discovery::DeviceSnapshot stale;
  // Copies the record while it still holds port 7102, as a probe would have captured it at its
  // start.
  for (const auto& device : dashboard_parts(*engine).discovery.devices.devices_iter()) {
    if (discovery::device_id_to_hex(device.peer_id) == peer_text(3)) stale = device;
  }
  observe(3, addr("10.213.9.1:7103"));
  // Nobody listens on 7102, so the stale address cannot answer. The peer must stay all the same,
  // because its record has moved on to 7103 since the copy was made.
  probe_before_removal(*engine, stale);
  EXPECT_TRUE(listed(peer_text(3)));
  // Equal counts mean that every line naming this peer is a "resolved" one, so the probe reported
  // neither a removal nor a rescue.
  EXPECT_EQ(count_log(*engine, "peer_id=" + peer_text(3)), count_log(*engine, "DISCOVERY resolved peer_id=" + peer_text(3)));
  ::close(listener);
}

}  // namespace
}  // namespace pelvane::ffi
