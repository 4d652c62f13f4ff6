/*
 * Converts relay data into dashboard records and merges the devices reached through relays into
 * the dashboard's device list. The state remembers which ids the last merge added, so the next
 * merge can take them out before adding the current ones. Update callbacks return whether anything
 * changed, and the remaining functions read the list under the state lock.
 */
#include "pelvane/dashboard/relay_lists.hpp"

#include <algorithm>

#include "pelvane/dashboard/dashboard.hpp"

namespace pelvane::ffi {
namespace {

bridge::DashboardRelayClient to_record(const RelayClientEntry& client) {
  return bridge::DashboardRelayClient{client.device_id, client.display_name, client.platform, client.online};
}

bridge::DashboardSavedRelay to_record(const SavedRelayEntry& relay) {
  return bridge::DashboardSavedRelay{relay.relay_device_id, relay.display_name, relay.addresses, relay.connected,
                                     relay.detail};
}

}  // namespace

bridge::DashboardDevice to_record(const RelayPeerDevice& device) {
  bridge::DashboardDevice out;
  out.device_id = device.device_id;
  out.display_name = device.display_name;
  out.platform = device.platform;
  out.addresses = device.addresses;
  out.reachable = device.reachable;
  out.verified = device.verified;
  out.verified_identity = device.verified_identity;
  out.relay_via = device.relay_via;
  out.relay_capable = device.relay_capable;
  return out;
}

bridge::DashboardRelaySnapshot to_record(const RelaySection& section) {
  bridge::DashboardRelaySnapshot out;
  out.enabled = section.enabled;
  out.fixed_port = section.fixed_port;
  out.port_conflict = section.port_conflict;
  out.port = section.port;
  out.addresses = section.addresses;
  for (const auto& client : section.connected_clients) out.connected_clients.push_back(to_record(client));
  for (const auto& client : section.authorized_clients) out.authorized_clients.push_back(to_record(client));
  for (const auto& relay : section.saved_relays) out.saved_relays.push_back(to_record(relay));
  return out;
}

// Replaces the previous relay listing as a whole. If the last call listed A and B and this one
// brings B and C, both A and B are removed, then B and C are added, so A disappears without a
// separate removal call.
void list_relay_devices(Dashboard& dashboard, const std::vector<RelayPeerDevice>& devices,
                        const RelaySection& section) {
  std::vector<bridge::DashboardDevice> built;
  built.reserve(devices.size());
  for (const auto& device : devices) built.push_back(to_record(device));
  auto snapshot = to_record(section);
  update_dashboard(dashboard, [&](DashboardState& state) {
    // This copy is compared at the end, because removing and adding the same device again should
    // not count as a change.
    const auto before = state.devices;
    std::erase_if(state.devices,
                  [&](const auto& device) { return state.relay_listed_devices.contains(device.device_id); });
    state.relay_listed_devices.clear();
    // Devices that survive the removal were not listed by the last merge, so a leftover relay_via
    // is cleared before the new records set their own.
    for (auto& device : state.devices) device.relay_via.clear();
    for (auto& device : built) {
      state.relay_listed_devices.insert(device.device_id);
      // The incoming record has no auto_receive value, so it is derived here from the enabled
      // rules, matched on verified_identity and not on device_id.
      device.auto_receive =
          std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                      [&](const auto& rule) { return rule.enabled && rule.device_id == device.verified_identity; });
      auto same = std::find_if(state.devices.begin(), state.devices.end(),
                               [&](const auto& other) { return other.device_id == device.device_id; });
      // A device already present under the same id is overwritten, which keeps one row per id; a
      // repeated id in the input therefore ends with its last record.
      if (same != state.devices.end()) {
        *same = device;
      } else {
        state.devices.push_back(device);
      }
    }
    // Sorting by id gives the list a fixed order, so the comparison with the earlier copy does not
    // depend on the order in which devices were added.
    std::stable_sort(state.devices.begin(), state.devices.end(),
                     [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    // Must be evaluated before the next line moves the snapshot away.
    const bool relay_changed = !(state.relay == snapshot);
    state.relay = std::move(snapshot);
    return relay_changed || state.devices != before;
  });
}

void show_relay_section(Dashboard& dashboard, const RelaySection& section) {
  auto fresh = to_record(section);
  update_dashboard(dashboard, [&](DashboardState& state) {
    // Returning false reports that nothing changed when the section equals the one already shown.
    if (state.relay == fresh) return false;
    state.relay = std::move(fresh);
    return true;
  });
}

std::size_t relay_reached_device_count(Dashboard& dashboard) {
  auto guard = lock_dashboard_state(dashboard);
  return static_cast<std::size_t>(std::count_if(guard->devices.begin(), guard->devices.end(),
                                                [](const auto& device) { return !device.relay_via.empty(); }));
}

// An entry with a matching id but an empty name is passed over, so the caller gets nullopt and not
// an empty string.
std::optional<std::string> listed_device_name(Dashboard& dashboard, std::string_view device_id) {
  auto guard = lock_dashboard_state(dashboard);
  for (const auto& device : guard->devices) {
    if (device.device_id == device_id && !device.display_name.empty()) return device.display_name;
  }
  return std::nullopt;
}

}  // namespace pelvane::ffi
