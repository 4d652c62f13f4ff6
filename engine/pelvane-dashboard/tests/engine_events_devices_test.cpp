// The device, trust and listener reports of an engine change its dashboard's device list, listener
// port and lists of rules.

#include <algorithm>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/paired_devices.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

// The pointer leads into the snapshot passed in and is null for an unknown id. Assigning a new
// snapshot to the same variable invalidates it, so the tests look the device up again after each
// one.
const bridge::DashboardDevice* listed(const bridge::DashboardSnapshot& snapshot, std::string_view id) {
  auto it = std::find_if(snapshot.devices.begin(), snapshot.devices.end(),
                         [&](const auto& device) { return device.device_id == id; });
  return it == snapshot.devices.end() ? nullptr : &*it;
}

TEST(EngineEventsDevices, ReportsChangeTheDeviceListAndTheListenerPort) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  Engine& engine = *test->engine;
  EngineEvents& events = engine.events();

  DeviceIdBytes device_id{};
  device_id.fill(9);
  const auto address = transport::SocketAddress::v4({192, 0, 2, 20}, 4200);
  PairedListing listing;
  listing.route_key = "fallback-0000000000000000000000000000000a";
  // The entry is listed under this id, which is derived from the device id. The route key above is
  // a separate string and isn't what the dashboard is searched by.
  listing.qr_id = qr_fallback_id(device_id);
  listing.row.device_id = device_id;
  listing.row.display_name = "Desk";
  listing.row.platform = "linux";
  listing.route = PeerRoute{{address}, {}, ExpectedPeer::device(device_id)};
  events.paired_device_saved(engine, listing);
  auto snapshot = dashboard_snapshot(dashboard);
  const auto* device = listed(snapshot, listing.qr_id);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->display_name, "Desk");
  // The shown address comes from the candidates of the listing's route; the row itself is given
  // none.
  EXPECT_EQ(device->addresses, std::vector<std::string>{address.to_string()});
  EXPECT_FALSE(device->verified);

  // Saving a device leaves it unverified. This separate report sets the flag and also replaces the
  // name shown so far.
  events.device_verified(listing.qr_id, "Desk two", device_id);
  snapshot = dashboard_snapshot(dashboard);
  device = listed(snapshot, listing.qr_id);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->verified);
  EXPECT_EQ(device->display_name, "Desk two");

  events.paired_device_unlisted(listing.qr_id);
  EXPECT_EQ(listed(dashboard_snapshot(dashboard), listing.qr_id), nullptr);

  events.listener_port_changed(engine, 4321);
  snapshot = dashboard_snapshot(dashboard);
  EXPECT_EQ(snapshot.listener_port, 4321);
  // One port report has to reach two places of the snapshot, the listener's own field and the
  // relay's.
  EXPECT_EQ(snapshot.relay.port, 4321);

  // Both values of the flag are accepted on a running engine; only the returned result is checked
  // here.
  EXPECT_TRUE(events.trust_changed(engine, true).ok());
  EXPECT_TRUE(events.trust_changed(engine, false).ok());
  // Only a discovered peer's route can be withdrawn.
  EXPECT_FALSE(events.route_refused(engine, listing.qr_id, {address}, "send"));
}

}  // namespace
}  // namespace pelvane::ffi
