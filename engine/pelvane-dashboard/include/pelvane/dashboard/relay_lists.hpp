#pragma once
// What the relay layer reports, in the dashboard: the devices known only through relays in the
// device list, and the relay section. Any thread; each takes the dashboard lock once (no other
// lock held) and publishes only a change.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/context/relay_types.hpp"
#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi {

class Dashboard;

// The device's entry, without the auto-receive flag (the rules are the dashboard's).
bridge::DashboardDevice to_record(const RelayPeerDevice& device);
bridge::DashboardRelaySnapshot to_record(const RelaySection& section);

// Lists `devices` in place of the devices the last call listed (an entry of the same id is
// replaced; the others lose their relay name) and shows `section`.
void list_relay_devices(Dashboard& dashboard, const std::vector<RelayPeerDevice>& devices, const RelaySection& section);
// Shows the relay section when it differs from the one shown.
void show_relay_section(Dashboard& dashboard, const RelaySection& section);
// How many listed devices carry a relay name (reached through a relay).
std::size_t relay_reached_device_count(Dashboard& dashboard);
// The name a listed device is shown with; none when it is not listed or has no name.
std::optional<std::string> listed_device_name(Dashboard& dashboard, std::string_view device_id);

}  // namespace pelvane::ffi
