/*
 * Passes device, trust, route and maintenance events to the functions that keep the device lists,
 * the receive rules and the discovery leases. Some of these functions work on the Engine passed
 * in, the others on this Dashboard.
 */
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/device_lists.hpp"
#include "pelvane/dashboard/discovery_leases.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/dashboard/transfers.hpp"

namespace pelvane::ffi {

void Dashboard::listener_port_changed(Engine& engine, std::uint16_t port) { set_listener_port(engine, port); }

void Dashboard::device_verified(std::string_view listed_id, std::string_view display_name,
                                const identity::DeviceId& device_id) {
  record_verified_identity(*this, listed_id, display_name, device_id);
}

// A change of blocking syncs the blocked devices; any other trust change reloads the auto-receive
// rules. One call does just one of the two and returns its failure.
CodeResult<void> Dashboard::trust_changed(Engine& engine, bool blocked) {
  return blocked ? sync_blocked_devices(engine) : reload_auto_receive_rules(engine);
}

void Dashboard::paired_device_saved(Engine& engine, const PairedListing& listing) {
  list_paired_device(engine, listing);
}

void Dashboard::paired_device_unlisted(std::string_view listed_id) { remove_fallback_device(*this, listed_id); }

bool Dashboard::route_refused(Engine& engine, std::string_view key, const std::vector<ConnectionCandidate>& candidates,
                              std::string_view reason) {
  return withdraw_refused_route(engine, key, candidates, reason);
}

void Dashboard::maintenance_pass(const std::shared_ptr<Engine>& engine) { expire_discovery_leases(engine); }

}  // namespace pelvane::ffi
