// The device list from native discovery, through the bridge bodies, on a published engine
// (one per test process: ctest runs each case alone).

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/dashboard/device_list.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

// Feeds observations, network changes and status reports to the discovery entry points through
// published_engine(), then judges the outcome by the process dashboard: its snapshot, its revision
// and its log. The test engines are started on process_dashboard_handle(), so what the calls
// change is what the snapshots show. Dashboard, log and published engine belong to the process, so
// the absolute log counts and the opening dashboard.not_initialized checks hold only when a case
// has a fresh process and makes those checks before it publishes.
constexpr const char* kPeer = "0123456789abcdef0123456789abcdef";

// The id is kPeer whatever the name, so a test about another peer must overwrite it afterwards.
// The default ttl of 30 is an accepted value, which leaves a refusal row with just the one field
// it changes as the cause.
bridge::NativeDiscoveryObservation observation(std::vector<std::string> addresses, std::string name = "bob",
                                               std::uint32_t ttl = 30) {
  return {name + "._pelvane._tcp.local.", kPeer, name, std::move(addresses), {"tls", "platform-linux"}, ttl};
}

// Counts matching lines, not matches within a line, over the whole log so far. Expected numbers
// are therefore running totals for the case.
std::size_t log_count(std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : dashboard_log_lines(process_dashboard())) count += line.find(text) != std::string::npos;
  return count;
}

// The holder owns the test engine and must outlive its use, so it comes from the caller. EXPECT
// does not end the function, and the pointer may come back null; callers assert on the result.
std::shared_ptr<Engine> published_test_engine(std::unique_ptr<engine_test::TestEngine>& holder) {
  holder = engine_test::start_test_engine(false, process_dashboard_handle());
  EXPECT_TRUE(holder->engine && publish_engine(holder->engine));
  return holder->engine;
}

TEST(DeviceList, ObservationsAreCheckedListedOnceAndDroppedOnNetworkChange) {
  EXPECT_EQ(ingest_native_discovery(published_engine(), observation({"10.0.0.2:5000"})).error().code,
            "dashboard.not_initialized");
  std::unique_ptr<engine_test::TestEngine> holder;
  auto engine = published_test_engine(holder);
  ASSERT_TRUE(engine);

  struct Refusal {
    const char* name;
    bridge::NativeDiscoveryObservation observation;
    const char* code;
  };
  auto upper = observation({"10.0.0.2:5000"});
  // These are kPeer's own digits, so letter case is the sole reason for the refusal.
  upper.id = "0123456789ABCDEF0123456789ABCDEF";
  // No candidate in the address row is usable, and that is what refuses the observation. A bad
  // address among good ones is merely left out, as the loopback entry further down shows.
  const Refusal refusals[] = {
      {"upper-case id", upper, "discovery.invalid_field"},
      {"only loopback, port 0, multicast and junk",
       observation({"127.0.0.1:5000", "[::1]:5000", "10.0.0.2:0", "224.0.0.251:5353", "nonsense"}),
       "discovery.invalid_address"},
      {"ttl 0", observation({"10.0.0.2:5000"}, "bob", 0), "discovery.invalid_field"},
      {"ttl 301", observation({"10.0.0.2:5000"}, "bob", 301), "discovery.invalid_field"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    auto result = ingest_native_discovery(published_engine(), row.observation);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, row.code);
  }
  // The two ttl rows give one line each. The bad id is refused without a line naming txt.id, so
  // the code is the only sign of it checked here.
  EXPECT_EQ(log_count("DISCOVERY rejected field=observation.ttl"), 2u);
  EXPECT_EQ(log_count("DISCOVERY rejected field=txt.id"), 0u);
  EXPECT_TRUE(dashboard_snapshot(process_dashboard()).devices.empty());

  // A fallback entry at one of the peer's addresses gives way to the discovered peer.
  update_dashboard(process_dashboard(), [](DashboardState& state) {
    bridge::DashboardDevice fallback;
    fallback.device_id = "fallback-00000000000000000000000000000001";
    fallback.addresses = {"10.0.0.9:5000"};
    state.devices.push_back(fallback);
    state.device_routes[fallback.device_id] = kPeer;
    return true;
  });
  auto seen = observation({"10.0.0.9:5000", "127.0.0.1:5000", "10.0.0.2:5000", "10.0.0.9:5000"});
  seen.capabilities.push_back("relay-v1");
  ASSERT_TRUE(ingest_native_discovery(published_engine(), seen));
  auto snapshot = dashboard_snapshot(process_dashboard());
  ASSERT_EQ(snapshot.devices.size(), 1u);
  const auto& device = snapshot.devices.front();
  EXPECT_EQ(device.device_id, kPeer);
  EXPECT_EQ(device.display_name, "bob");
  EXPECT_EQ(device.platform, "Linux");
  EXPECT_EQ(device.addresses, (std::vector<std::string>{"10.0.0.2:5000", "10.0.0.9:5000"}));
  EXPECT_TRUE(device.reachable && device.relay_capable);
  // Being discovered proves no identity. With no matching entry in the trust store, the device is
  // listed as reachable but not verified.
  EXPECT_FALSE(device.verified);
  EXPECT_TRUE(device.verified_identity.empty());
  EXPECT_EQ(lock_dashboard_state(process_dashboard())->device_routes.count("fallback-00000000000000000000000000000001"),
            0u);
  EXPECT_EQ(log_count("DISCOVERY resolved peer_id=" + std::string(kPeer) + " candidates=10.0.0.2:5000,10.0.0.9:5000"), 1u);

  // The same data again changes nothing; the engine's own observation is dropped.
  const auto revision = dashboard_snapshot(process_dashboard()).revision;
  ASSERT_TRUE(ingest_native_discovery(published_engine(), seen));
  auto own = observation({"10.0.0.3:5000"}, "self");
  own.id = discovery::device_id_to_hex(discovery::peer_id_from_device_id(engine->identity().device.device_id()));
  ASSERT_TRUE(ingest_native_discovery(published_engine(), own));
  EXPECT_EQ(dashboard_snapshot(process_dashboard()).revision, revision);

  // One verified device with the PeerId makes the entry trusted; a second one with it does not.
  identity::DeviceId verified{};
  ASSERT_TRUE(parse_hex_array<16>(kPeer));
  const auto prefix = *parse_hex_array<16>(kPeer);
  // A PeerId is the first 16 bytes of the 32-byte DeviceId. Copying kPeer there and leaving the
  // other 16 bytes zero gives a full id that matches the announced one.
  std::copy(prefix.begin(), prefix.end(), verified.begin());
  {
    // The guard ends with this block, before the next observation is ingested, because ingesting
    // has to consult this same trust store.
    std::lock_guard guard(engine->trust.lock);
    engine->trust.store.entries[verified] = {};
  }
  ASSERT_TRUE(ingest_native_discovery(published_engine(), observation({"10.0.0.2:5000"}, "bobby")));
  EXPECT_TRUE(dashboard_snapshot(process_dashboard()).devices.front().verified);
  // The entry now carries both forms: device_id is the 32-digit PeerId, verified_identity the full
  // 64-digit device id.
  EXPECT_EQ(dashboard_snapshot(process_dashboard()).devices.front().verified_identity, to_hex(verified));
  {
    std::lock_guard guard(engine->trust.lock);
    auto twin = verified;
    // Byte 31 lies outside the 16-byte prefix, so the twin is a different device with the same
    // PeerId. An observation can no longer tell which one it means, and verified falls back to
    // false.
    twin[31] = 1;
    engine->trust.store.entries[twin] = {};
  }
  ASSERT_TRUE(ingest_native_discovery(published_engine(), observation({"10.0.0.2:5000"}, "bob again")));
  EXPECT_FALSE(dashboard_snapshot(process_dashboard()).devices.front().verified);

  // A network change empties the list, and is logged even when there is nothing to drop.
  ASSERT_TRUE(native_network_changed(published_engine()));
  EXPECT_TRUE(dashboard_snapshot(process_dashboard()).devices.empty());
  ASSERT_TRUE(native_network_changed(published_engine()));
  EXPECT_EQ(log_count("DISCOVERY network_changed"), 2u);
}

// Anyone can announce a verified device's PeerId: the list keeps the name the device gave when
// it authenticated, whatever name an observation carries.
TEST(DeviceList, AnObservedNameDoesNotReplaceAVerifiedDevicesName) {
  std::unique_ptr<engine_test::TestEngine> holder;
  auto engine = published_test_engine(holder);
  ASSERT_TRUE(engine);
  identity::DeviceId verified{};
  const auto prefix = *parse_hex_array<16>(kPeer);
  std::copy(prefix.begin(), prefix.end(), verified.begin());
  // The observation cannot carry this byte, so the match with the stored device rests on the
  // prefix alone.
  verified[31] = 7;
  {
    std::lock_guard guard(engine->trust.lock);
    engine->trust.store.entries[verified] = {};
  }
  {
    // Two stores take part: the trust entry above makes the device verified, and this row supplies
    // the name that must win over "Stranger".
    storage::DeviceRow row;
    row.device_id = verified;
    row.display_name = "Real Desk";
    row.trust_state = storage::TrustState::verified;
    row.last_addresses = row.capabilities = "[]";
    std::lock_guard guard(engine->storage.lock);
    ASSERT_TRUE(engine->storage.repository->upsert_device(row));
  }
  ASSERT_TRUE(ingest_native_discovery(published_engine(), observation({"10.0.0.66:5000"}, "Stranger")));
  auto devices = dashboard_snapshot(process_dashboard()).devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().display_name, "Real Desk");
  EXPECT_TRUE(devices.front().verified);
  // An unverified PeerId keeps the name it announces.
  auto other = observation({"10.0.0.67:5000"}, "Lamp");
  other.id = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(ingest_native_discovery(published_engine(), other));
  devices = dashboard_snapshot(process_dashboard()).devices;
  ASSERT_EQ(devices.size(), 2u);
  // kPeer starts with 0 and this id with f, so the new device is last both by arrival and by id.
  EXPECT_EQ(devices.back().display_name, "Lamp");
}

TEST(DeviceList, DiscoveryStatusPublishesOnlyChanges) {
  EXPECT_EQ(set_native_discovery_status(published_engine(), bridge::DiscoveryStatus::denied).error().code,
            "dashboard.not_initialized");
  std::unique_ptr<engine_test::TestEngine> holder;
  ASSERT_TRUE(published_test_engine(holder));
  struct Case {
    const char* name;
    bridge::DiscoveryStatus status;
    bool publishes;
    // Running total after the row, not the number of lines the row adds.
    std::size_t denied_lines;
  };
  // The order matters, since each row is compared with the status the one before it left. Both
  // denied statuses write the same log text, which takes the total to 2; ready and loading publish
  // without adding to it.
  const Case cases[] = {
      {"denied", bridge::DiscoveryStatus::denied, true, 1},
      {"denied again", bridge::DiscoveryStatus::denied, false, 1},
      {"wireless data denied", bridge::DiscoveryStatus::wirelessDataDenied, true, 2},
      {"ready", bridge::DiscoveryStatus::ready, true, 2},
      {"loading", bridge::DiscoveryStatus::loading, true, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto before = dashboard_snapshot(process_dashboard()).revision;
    ASSERT_TRUE(set_native_discovery_status(published_engine(), row.status));
    const auto after = dashboard_snapshot(process_dashboard());
    EXPECT_EQ(after.discovery_status, row.status);
    // A change raises the revision by exactly one, so a status must be published in a single
    // update.
    EXPECT_EQ(after.revision, before + (row.publishes ? 1 : 0));
    EXPECT_EQ(log_count("DISCOVERY platform_access_denied"), row.denied_lines);
  }
}

}  // namespace
}  // namespace pelvane::ffi
