#include "pelvane/dashboard/watchers.hpp"

#include <functional>
#include <mutex>
#include <utility>

#include "pelvane/dashboard/transfer_details.hpp"

namespace pelvane::ffi {
namespace {

struct WatcherCell {
  std::function<void(const bridge::DashboardSnapshot&)> observer;
  std::mutex lock;
  std::shared_ptr<SnapshotListener> listener;
};

// Never destroyed: a publication may run while the process exits.
WatcherCell& watchers() {
  static WatcherCell* cell = new WatcherCell();
  return *cell;
}

}  // namespace

void notify_dashboard_watchers(const bridge::DashboardSnapshot& snapshot) {
  WatcherCell& cell = watchers();
  std::lock_guard guard(cell.lock);
  if (cell.listener) cell.listener->published(snapshot);
  if (cell.observer) cell.observer(snapshot);
}

void set_snapshot_listener(std::shared_ptr<SnapshotListener> listener) {
  WatcherCell& cell = watchers();
  std::shared_ptr<SnapshotListener> previous;  // released after the lock
  std::lock_guard guard(cell.lock);
  previous = std::exchange(cell.listener, std::move(listener));
}

void set_dashboard_snapshot_observer(std::function<void(const bridge::DashboardSnapshot&)> observer) {
  WatcherCell& cell = watchers();
  std::lock_guard guard(cell.lock);
  cell.observer = std::move(observer);
}

void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<DetailStream> stream) {
  if (!valid_transfer_id(transfer_id)) return;  // the stream is released, which closes it
  watch_transfer_details_impl(transfer_id, std::move(stream));
}

bool valid_transfer_id(const std::string& transfer_id) {
  return !transfer_id.empty() && transfer_id.size() <= 128 && transfer_id.find('\0') == std::string::npos;
}

}  // namespace pelvane::ffi
