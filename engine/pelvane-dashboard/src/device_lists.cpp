#include "pelvane/dashboard/device_lists.hpp"

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/edits.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/watchers.hpp"

namespace pelvane::ffi {

void list_paired_device(Engine& engine, const PairedListing& listing) {
  Dashboard& dashboard = dashboard_of(engine);
  const auto& row = listing.row;
  const bool verified = device_id_is_verified(engine, row.device_id);
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    if (listing.route_key != listing.qr_id) remove_device(state->devices, listing.route_key);
    for (const auto& id : listing.evicted_ids) remove_device(state->devices, id);
    if (auto it = state->device_routes.find(listing.route_key); it != state->device_routes.end()) {
      state->device_routes.erase(it);
    }
    list_fallback_device(*state, listing.qr_id, row.display_name, row.platform, listing.route, verified,
                         to_hex(ByteView(row.device_id.data(), row.device_id.size())));
    raise_revision(*state);
    snapshot = clone_dashboard_snapshot(*state);
  }
  notify_dashboard_watchers(dashboard, snapshot);
}

}  // namespace pelvane::ffi
