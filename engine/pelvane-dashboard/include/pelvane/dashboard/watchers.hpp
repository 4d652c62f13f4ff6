#pragma once
// Dashboard watchers: who sees each published snapshot of one dashboard (the C face's dashboard
// streams through a listener, the devtool through an observer), behind its watcher lock. The watcher lock is taken
// only after the dashboard lock has been released; delivery happens under it, so each watcher
// gets whole snapshots one after another (not always in revision order: the UI keeps the
// highest revision it has seen).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/dashboard/dashboard.hpp"

namespace pelvane::ffi {

class DetailStream;

inline constexpr std::size_t kMaxDashboardWatchers = 16;

// The C face's dashboard streams (bridge function 39) as the dashboard sees them.
class SnapshotListener {
 public:
  virtual ~SnapshotListener() = default;
  // Each published snapshot, under the watcher lock with no engine lock held. It must not call
  // into the engine.
  virtual void published(const bridge::DashboardSnapshot& snapshot) = 0;
};

// Delivers the snapshot to the listener, then to the observer. Called with no engine lock held.
void notify_dashboard_watchers(Dashboard& dashboard, const bridge::DashboardSnapshot& snapshot);

// The one listener of published snapshots; a later call replaces it, none removes it.
void set_snapshot_listener(Dashboard& dashboard, std::shared_ptr<SnapshotListener> listener);

// Body of bridge function 42: an id of 1 to 128 bytes without NUL goes with the stream to the
// transfer-details registry; any other id releases the stream without sending anything.
void watch_transfer_details(Dashboard& dashboard, const std::string& transfer_id, std::shared_ptr<DetailStream> stream);

// Sees every published snapshot, under the watcher lock (the devtool prints transfer changes).
// It must not call into the engine. An empty function removes it.
void set_dashboard_snapshot_observer(Dashboard& dashboard, SnapshotObserver observer);

// Whether a transfer id is 1 to 128 bytes long without NUL.
bool valid_transfer_id(const std::string& transfer_id);

}  // namespace pelvane::ffi
