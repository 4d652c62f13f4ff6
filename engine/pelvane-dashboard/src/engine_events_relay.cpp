/*
 * Passes relay events on to the dashboard's relay lists and looks up listed device names.
 */
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/relay_lists.hpp"

namespace pelvane::ffi {

// Listing must come first so that the count reflects the new devices.
std::size_t Dashboard::relay_peers_changed(const std::vector<RelayPeerDevice>& devices, const RelaySection& section) {
  list_relay_devices(*this, devices, section);
  return relay_reached_device_count(*this);
}

void Dashboard::relay_section_changed(const RelaySection& section) { show_relay_section(*this, section); }

std::optional<std::string> Dashboard::listed_device_name(std::string_view device_id) {
  return ffi::listed_device_name(*this, device_id);
}

}  // namespace pelvane::ffi
