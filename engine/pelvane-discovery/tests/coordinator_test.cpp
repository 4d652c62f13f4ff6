// The table's limits; its behaviour case by case is driven through pelvane-devtool
// discovery-table (tests/table_devtool_test.sh).

#include <gtest/gtest.h>

#include "pelvane/discovery/codes.hpp"
#include "pelvane/discovery/coordinator.hpp"

namespace pelvane::discovery {
namespace {

using namespace std::chrono_literals;

PeerId peer(std::uint16_t n) {
  PeerId id{};
  id[0] = static_cast<std::uint8_t>(n >> 8);
  id[1] = static_cast<std::uint8_t>(n);
  return id;
}

DiscoveryEvent observe(std::uint16_t device, const std::string& instance, std::vector<SocketAddress> addresses,
                       Ttl ttl = 60s) {
  DiscoveryObservation o;
  o.instance = instance;
  o.display_name = "d" + std::to_string(device);
  o.capabilities = {"tls"};
  o.addresses = std::move(addresses);
  o.ttl = ttl;
  o.peer_id = peer(device);
  return Observed{std::move(o)};
}

SocketAddress v4(std::uint8_t last, std::uint16_t port = 7000) { return SocketAddress::v4({10, 0, 0, last}, port); }

TEST(DeviceTable, Limits) {
  const Instant t0{};
  DeviceTable table(peer(9999));

  // 256 devices fit. A 257th takes the place of the device whose lease ends first (among equal
  // leases the first PeerId), while a new instance of a device already present just joins it.
  for (std::uint16_t d = 0; d < kMaxDevices; ++d) {
    ASSERT_TRUE(table.apply_observation(observe(d, "i" + std::to_string(d), {v4(1)}, d == 7 ? 10s : 60s), t0).ok());
  }
  const auto removed_and_added = [](const std::vector<DeviceChange>& changes) {
    std::vector<std::pair<std::uint16_t, bool>> out;  // device, upserted
    for (const auto& change : changes) {
      const auto& id = change_peer_id(change);
      out.emplace_back(static_cast<std::uint16_t>(id[0] << 8 | id[1]), std::holds_alternative<DeviceUpserted>(change));
    }
    return out;
  };
  using Changes = std::vector<std::pair<std::uint16_t, bool>>;
  auto taken = table.apply_observation(observe(300, "new", {v4(1)}), t0);
  ASSERT_TRUE(taken.ok()) << taken.error().code();
  EXPECT_EQ(removed_and_added(*taken), (Changes{{7, false}, {300, true}}));
  EXPECT_EQ(table.device_count(), kMaxDevices);
  EXPECT_TRUE(table.device_for_instance("new"));
  EXPECT_FALSE(table.device_for_instance("i7"));
  taken = table.apply_observation(observe(301, "newer", {v4(1)}), t0);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(removed_and_added(*taken), (Changes{{0, false}, {301, true}}));
  ASSERT_TRUE(table.apply_observation(observe(1, "i1-second", {v4(2)}), t0).ok());
  EXPECT_EQ(table.device_count(), kMaxDevices);

  // Kept devices (paired and verified) are never pushed out: made-up ids replace each other,
  // and only a table of kept devices refuses a new one.
  DeviceTable guarded(peer(9999));
  std::uint16_t kept_below = 0;
  guarded.set_kept_devices([&](const PeerId& id) { return (id[0] << 8 | id[1]) < kept_below; });
  kept_below = 10;
  for (std::uint16_t d = 0; d < kMaxDevices; ++d) {
    ASSERT_TRUE(guarded.apply_observation(observe(d, "g" + std::to_string(d), {v4(1)}, d < 10 ? 1s : 60s), t0).ok());
  }
  for (std::uint16_t fake = 1000; fake < 1300; ++fake) {
    ASSERT_TRUE(guarded.apply_observation(observe(fake, "fake" + std::to_string(fake), {v4(1)}), t0 + 1s).ok());
  }
  for (std::uint16_t d = 0; d < 10; ++d) EXPECT_TRUE(guarded.device_for_instance("g" + std::to_string(d))) << d;
  EXPECT_EQ(guarded.device_count(), kMaxDevices);
  kept_below = 2000;  // now every entry is kept
  auto refused = guarded.apply_observation(observe(2000, "late", {v4(1)}), t0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), codes::device_limit);
  EXPECT_EQ(guarded.device_count(), kMaxDevices);
  EXPECT_FALSE(guarded.device_for_instance("late"));

  // Eight instances per device; a ninth name evicts the one whose lease ends first, and
  // among equal leases the one whose name sorts first.
  DeviceTable small(peer(9999));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(small.apply_observation(observe(1, "inst" + std::to_string(i), {v4(1)}, i == 5 ? 10s : 60s), t0).ok());
  }
  ASSERT_TRUE(small.apply_observation(observe(1, "inst8", {v4(1)}), t0).ok());
  EXPECT_FALSE(small.apply_observation(Removed{"inst5"}, t0)->size());  // already evicted
  ASSERT_TRUE(small.apply_observation(observe(1, "inst9", {v4(1)}), t0).ok());
  EXPECT_TRUE(small.apply_observation(Removed{"inst0"}, t0)->empty());  // equal leases: first name went
  EXPECT_EQ(small.apply_observation(Removed{"inst1"}, t0)->size(), 1u);

  // Sixteen addresses: an observation of 16 keeps them all; leases of earlier addresses
  // fill only up to 16 and the merged snapshot stops at 16.
  DeviceTable wide(peer(9999));
  std::vector<SocketAddress> first, second;
  for (std::uint8_t i = 1; i <= 16; ++i) first.push_back(v4(i));
  for (std::uint8_t i = 17; i <= 32; ++i) second.push_back(v4(i));
  ASSERT_TRUE(wide.apply_observation(observe(1, "a", first), t0).ok());
  auto changes = wide.apply_observation(observe(1, "a", second), t0 + 1s);
  ASSERT_TRUE(changes.ok());
  const auto& snapshot = std::get<DeviceUpserted>(changes->front()).device;
  EXPECT_EQ(snapshot.addresses, second);
  auto merged = wide.apply_observation(observe(1, "b", first, 120s), t0 + 2s);
  EXPECT_EQ(std::get<DeviceUpserted>(merged->front()).device.addresses, first);  // latest lease first, 16 at most

  // 32 capabilities per snapshot across instances.
  DeviceTable caps(peer(9999));
  for (int i = 0; i < 2; ++i) {
    DiscoveryObservation o = std::get<Observed>(observe(1, "c" + std::to_string(i), {v4(1)})).observation;
    o.capabilities.clear();
    for (int c = 0; c < 32; ++c) o.capabilities.push_back("cap" + std::to_string(i) + "-" + std::to_string(100 + c));
    ASSERT_TRUE(caps.apply_observation(Observed{o}, t0).ok());
  }
  const auto devices = caps.devices_iter();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].capabilities.size(), 32u);
  EXPECT_EQ(devices[0].capabilities.back(), "cap0-131");
}

}  // namespace
}  // namespace pelvane::discovery
