/*
 * Connects code that wants dashboard updates to the dashboard. One listener slot and one observer
 * slot share a lock, and a published snapshot goes to the listener first, then the observer.
 * Setting a slot replaces its former holder. Transfer detail streams take a separate route that
 * checks the id before passing the stream on.
 */
#include "pelvane/dashboard/watchers.hpp"

#include <functional>
#include <mutex>
#include <utility>

#include "pelvane/dashboard/transfer_details.hpp"

namespace pelvane::ffi {

void notify_dashboard_watchers(Dashboard& dashboard, const bridge::DashboardSnapshot& snapshot) {
  auto& watchers = dashboard.watchers();
  // Both callbacks run with the lock held, so a slow one holds up the setters and further
  // notifications.
  std::lock_guard guard(watchers.lock);
  if (watchers.listener) watchers.listener->published(snapshot);
  if (watchers.observer) watchers.observer(snapshot);
}

void set_snapshot_listener(Dashboard& dashboard, std::shared_ptr<SnapshotListener> listener) {
  auto& watchers = dashboard.watchers();
  std::shared_ptr<SnapshotListener> previous;  // released after the lock
  std::lock_guard guard(watchers.lock);
  previous = std::exchange(watchers.listener, std::move(listener));
}

void set_dashboard_snapshot_observer(Dashboard& dashboard, SnapshotObserver observer) {
  auto& watchers = dashboard.watchers();
  std::lock_guard guard(watchers.lock);
  watchers.observer = std::move(observer);
}

void watch_transfer_details(Dashboard& dashboard, const std::string& transfer_id,
                            std::shared_ptr<DetailStream> stream) {
  if (!valid_transfer_id(transfer_id)) return;  // the stream is released, which closes it
  watch_transfer_details_impl(dashboard, transfer_id, std::move(stream));
}

bool valid_transfer_id(const std::string& transfer_id) {
  return !transfer_id.empty() && transfer_id.size() <= 128 && transfer_id.find('\0') == std::string::npos;
}

}  // namespace pelvane::ffi
