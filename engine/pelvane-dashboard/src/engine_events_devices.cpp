#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/device_lists.hpp"
#include "pelvane/dashboard/discovery_leases.hpp"
#include "pelvane/dashboard/engine_events.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/dashboard/transfers.hpp"

namespace pelvane::ffi {

void DashboardEvents::listener_port_changed(Engine& engine, std::uint16_t port) { set_listener_port(engine, port); }

void DashboardEvents::device_verified(std::string_view listed_id, std::string_view display_name,
                                      const identity::DeviceId& device_id) {
  record_verified_identity(listed_id, display_name, device_id);
}

CodeResult<void> DashboardEvents::trust_changed(Engine& engine, bool blocked) {
  return blocked ? sync_blocked_devices(engine) : reload_auto_receive_rules(engine);
}

void DashboardEvents::paired_device_saved(Engine& engine, const PairedListing& listing) {
  list_paired_device(engine, listing);
}

void DashboardEvents::paired_device_unlisted(std::string_view listed_id) { remove_fallback_device(listed_id); }

bool DashboardEvents::route_refused(Engine& engine, std::string_view key,
                                    const std::vector<ConnectionCandidate>& candidates, std::string_view reason) {
  return withdraw_refused_route(engine, key, candidates, reason);
}

void DashboardEvents::maintenance_pass(const std::shared_ptr<Engine>& engine) { expire_discovery_leases(engine); }

}  // namespace pelvane::ffi
