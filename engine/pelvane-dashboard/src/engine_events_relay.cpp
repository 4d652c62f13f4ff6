#include "pelvane/dashboard/engine_events.hpp"
#include "pelvane/dashboard/relay_lists.hpp"

namespace pelvane::ffi {

std::size_t DashboardEvents::relay_peers_changed(const std::vector<RelayPeerDevice>& devices,
                                                 const RelaySection& section) {
  list_relay_devices(devices, section);
  return relay_reached_device_count();
}

void DashboardEvents::relay_section_changed(const RelaySection& section) { show_relay_section(section); }

std::optional<std::string> DashboardEvents::listed_device_name(std::string_view device_id) {
  return ffi::listed_device_name(device_id);
}

}  // namespace pelvane::ffi
