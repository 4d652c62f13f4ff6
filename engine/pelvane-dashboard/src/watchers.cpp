#include "pelvane/dashboard/watchers.hpp"

#include <functional>
#include <mutex>

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/ffi/bridge/messages.hpp"

namespace pelvane::ffi {
namespace {

struct WatcherCell {
  std::function<void(const bridge::DashboardSnapshot&)> observer;
  std::mutex lock;
  DashboardSinks sinks;
};

// Never destroyed: a publication may run while the process exits.
WatcherCell& watchers() {
  static WatcherCell* cell = new WatcherCell();
  return *cell;
}

// One stream item of a snapshot: action 0 followed by the record.
bridge::Writer snapshot_item(const bridge::DashboardSnapshot& snapshot) {
  bridge::Writer item = bridge::result_message(bridge::Action::success);
  bridge::write_value(item, snapshot);
  return item;
}

bridge::Writer copy_of(const bridge::Writer& item) {
  bridge::Writer copy(item.size());
  copy.put(item.data(), item.size());
  return copy;
}

}  // namespace

void deliver_dashboard_snapshot(DashboardSinks& sinks, const bridge::DashboardSnapshot& snapshot) {
  if (sinks.empty()) return;
  // Encoded once; every sink gets its own copy of the bytes, which its post hands over.
  post_to_sinks(sinks, snapshot_item(snapshot));
}

void post_to_sinks(DashboardSinks& sinks, const bridge::Writer& item) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    if (bridge::post_message(sinks[i]->port(), bridge::kKindResult, copy_of(item))) {
      if (kept != i) sinks[kept] = std::move(sinks[i]);
      ++kept;
    } else {
      sinks[i].reset();  // the last reference closes the stream
    }
  }
  sinks.resize(kept);
}

void notify_dashboard_watchers(const bridge::DashboardSnapshot& snapshot) {
  WatcherCell& cell = watchers();
  std::lock_guard guard(cell.lock);
  deliver_dashboard_snapshot(cell.sinks, snapshot);
  if (cell.observer) cell.observer(snapshot);
}

void set_dashboard_snapshot_observer(std::function<void(const bridge::DashboardSnapshot&)> observer) {
  WatcherCell& cell = watchers();
  std::lock_guard guard(cell.lock);
  cell.observer = std::move(observer);
}

void watch_dashboard(std::shared_ptr<bridge::StreamSink> sink) {
  if (!sink) return;
  const bridge::DashboardSnapshot snapshot = dashboard_snapshot();
  if (!bridge::post_message(sink->port(), bridge::kKindResult, snapshot_item(snapshot))) return;
  WatcherCell& cell = watchers();
  std::unique_lock guard(cell.lock);
  if (cell.sinks.size() < kMaxDashboardWatchers) {
    cell.sinks.push_back(std::move(sink));
    return;
  }
  guard.unlock();
  sink.reset();  // the 17th watcher: its stream closes after the first snapshot
}

void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<DetailStream> stream) {
  if (!valid_transfer_id(transfer_id)) return;  // the stream is released, which closes it
  watch_transfer_details_impl(transfer_id, std::move(stream));
}

std::size_t dashboard_watcher_count() {
  WatcherCell& cell = watchers();
  std::lock_guard guard(cell.lock);
  return cell.sinks.size();
}

bool valid_transfer_id(const std::string& transfer_id) {
  return !transfer_id.empty() && transfer_id.size() <= 128 && transfer_id.find('\0') == std::string::npos;
}

}  // namespace pelvane::ffi
