// What the relay layer reports reaches the dashboard: the devices known only through relays,
// listed and replaced as a whole, the relay section, and the names of listed devices.

#include <gtest/gtest.h>

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/relay_lists.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

// The values are chosen to tell fields apart: the fixed port is 4100 and the port in use 4200, so
// a conversion that swaps the two fails.
RelaySection sample_section() {
  RelaySection section;
  section.enabled = true;
  section.fixed_port = 4100;
  section.port_conflict = true;
  section.port = 4200;
  section.addresses = {"lan 192.168.1.5:4200"};
  section.connected_clients = {{std::string(64, 'c'), "Client", "Linux", true}};
  // The first client is in both lists. The second is authorized without being connected, and its
  // flag is false.
  section.authorized_clients = {{std::string(64, 'c'), "Client", "Linux", true},
                                {std::string(64, 'd'), "Old", "macOS", false}};
  // Two addresses and an error code beside a false flag, so that a record which drops an address
  // or the code no longer compares equal.
  section.saved_relays = {{std::string(64, 'e'), "Relay", {"10.0.0.2:4300", "10.0.0.3:4300"}, false, "relay.blocked"}};
  return section;
}

// The pointer leads into the snapshot's own device list, so it ends with that snapshot or with the
// next assignment to it. An id that is not listed gives null, which callers check before they read
// through it.
const bridge::DashboardDevice* find_device(const bridge::DashboardSnapshot& snapshot, std::string_view id) {
  for (const auto& device : snapshot.devices) {
    if (device.device_id == id) return &device;
  }
  return nullptr;
}

TEST(RelayLists, RecordsCarryEveryField) {
  const auto section = sample_section();
  const auto record = to_record(section);
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.fixed_port, std::optional<std::uint16_t>(4100));
  EXPECT_TRUE(record.port_conflict);
  EXPECT_EQ(record.port, 4200);
  EXPECT_EQ(record.addresses, section.addresses);
  ASSERT_EQ(record.connected_clients.size(), 1u);
  // The extra parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(record.connected_clients[0], (bridge::DashboardRelayClient{std::string(64, 'c'), "Client", "Linux", true}));
  ASSERT_EQ(record.authorized_clients.size(), 2u);
  EXPECT_EQ(record.authorized_clients[1], (bridge::DashboardRelayClient{std::string(64, 'd'), "Old", "macOS", false}));
  ASSERT_EQ(record.saved_relays.size(), 1u);
  EXPECT_EQ(record.saved_relays[0], (bridge::DashboardSavedRelay{std::string(64, 'e'), "Relay",
                                                                  {"10.0.0.2:4300", "10.0.0.3:4300"}, false,
                                                                  "relay.blocked"}));

  // The device id has 32 characters and the verified identity 64, both of the same letter, so
  // mixing them up shows in the length.
  const RelayPeerDevice peer{std::string(32, 'b'), "Bee", "Linux", {"10.0.0.9:4000"}, true, true,
                             std::string(64, 'b'), "Relay", true};
  const auto device = to_record(peer);
  EXPECT_EQ(device.device_id, peer.device_id);
  EXPECT_EQ(device.display_name, "Bee");
  EXPECT_EQ(device.platform, "Linux");
  EXPECT_EQ(device.addresses, peer.addresses);
  EXPECT_TRUE(device.reachable);
  EXPECT_TRUE(device.verified);
  EXPECT_EQ(device.verified_identity, peer.verified_identity);
  // A relay report does not know the receive rules. The conversion leaves the flag false, and the
  // dashboard sets it when it lists the device.
  EXPECT_FALSE(device.auto_receive);
  EXPECT_EQ(device.relay_via, "Relay");
  EXPECT_TRUE(device.relay_capable);
}

TEST(RelayLists, RelayDevicesAreListedReplacedAndNamed) {
  // The reports go in through the EngineEvents interface, and the results are read back from the
  // dashboard's snapshots.
  EngineEvents& events = dashboard;
  const std::string other_id(32, 'a');
  const std::string unnamed_id(32, 'f');
  // Two devices that did not come from a relay report are listed first: one with a name and an old
  // relay_via, one without a name. The receive rule is for the peer that is reported later.
  update_dashboard(dashboard, [&](DashboardState& state) {
    bridge::DashboardDevice other;
    other.device_id = other_id;
    other.display_name = "Discovered";
    other.relay_via = "stale";
    state.devices.push_back(other);
    bridge::DashboardDevice unnamed;
    unnamed.device_id = unnamed_id;
    state.devices.push_back(unnamed);
    // The rule carries the peer's 64-character identity and not its device id, so auto_receive can
    // only be matched through verified_identity.
    state.auto_receive_rules.push_back({std::string(64, 'b'), "Bee", true, 0, 0});
    return true;
  });
  const RelayPeerDevice peer{std::string(32, 'b'), "Bee", "Linux", {}, true, true, std::string(64, 'b'), "Relay", true};
  const auto section = sample_section();

  // The result is the number of relay devices listed, 1 here. The two devices from before are not
  // counted but stay, which makes three in the snapshot.
  EXPECT_EQ(events.relay_peers_changed({peer}, section), 1u);
  auto snapshot = dashboard_snapshot(dashboard);
  ASSERT_EQ(snapshot.devices.size(), 3u);
  // The ids begin with a, b and f, so the peer lands between the two devices that were there
  // before it.
  EXPECT_EQ(snapshot.devices[1].device_id, peer.device_id);  // sorted by id
  // The listed device is the plain record plus the flag from the matching rule; everything else
  // must come through unchanged.
  auto expected = to_record(peer);
  expected.auto_receive = true;
  EXPECT_EQ(snapshot.devices[1], expected);
  ASSERT_NE(find_device(snapshot, other_id), nullptr);
  // The report does not name this device, so its old relay_via is emptied while the device itself
  // stays.
  EXPECT_TRUE(find_device(snapshot, other_id)->relay_via.empty());
  EXPECT_EQ(snapshot.relay, to_record(section));

  // The same report again changes nothing and publishes nothing.
  EXPECT_EQ(events.relay_peers_changed({peer}, section), 1u);
  // An equal revision shows that an unchanged report was not published again.
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, snapshot.revision);

  EXPECT_EQ(events.listed_device_name(peer.device_id), std::optional<std::string>("Bee"));
  EXPECT_EQ(events.listed_device_name(other_id), std::optional<std::string>("Discovered"));
  // A listed device with an empty name answers like an id that is not listed at all, so a caller
  // gets either a real name or nothing.
  EXPECT_EQ(events.listed_device_name(unnamed_id), std::nullopt);
  EXPECT_EQ(events.listed_device_name(std::string(32, '0')), std::nullopt);

  // A later report lists only its own devices; the ones of earlier reports go.
  EXPECT_EQ(events.relay_peers_changed({}, section), 0u);
  // `snapshot` is a copy and does not follow the dashboard, so it is read anew after each report.
  snapshot = dashboard_snapshot(dashboard);
  EXPECT_EQ(find_device(snapshot, peer.device_id), nullptr);
  EXPECT_NE(find_device(snapshot, other_id), nullptr);

  // The section can also change without a report of devices. One flag of one saved relay is enough
  // to make it differ, and the same section sent twice is published once.
  auto changed = section;
  changed.saved_relays[0].connected = true;
  events.relay_section_changed(changed);
  snapshot = dashboard_snapshot(dashboard);
  EXPECT_EQ(snapshot.relay, to_record(changed));
  events.relay_section_changed(changed);
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, snapshot.revision);
}

}  // namespace
}  // namespace pelvane::ffi
