#pragma once
// Dashboard watchers: the process-wide list of watch_dashboard streams (at most 16, behind the
// watcher lock) and the delivery of each published snapshot to them. The watcher lock is taken
// only after the dashboard lock has been released; posting happens under it, so each watcher
// gets whole snapshots one after another (not always in revision order: the UI keeps the
// highest revision it has seen).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelvane/ffi/bridge/records.hpp"

namespace pelvane::ffi {

namespace bridge {
class StreamSink;
class Writer;
}
class DetailStream;

inline constexpr std::size_t kMaxDashboardWatchers = 16;

using DashboardSinks = std::vector<std::shared_ptr<bridge::StreamSink>>;

// Hands one encoded copy of the snapshot to each sink in order; removes (and releases) every
// sink whose post failed, keeping the others' order. Caller holds the watcher lock.
void deliver_dashboard_snapshot(DashboardSinks& sinks, const bridge::DashboardSnapshot& snapshot);

// Posts a copy of one encoded stream item to each sink in order; removes (and releases) every
// sink whose post failed, keeping the others' order.
void post_to_sinks(DashboardSinks& sinks, const bridge::Writer& item);

// Delivers the snapshot to every watcher. Called with no engine lock held.
void notify_dashboard_watchers(const bridge::DashboardSnapshot& snapshot);

// Body of bridge function 39: posts the current snapshot; keeps the sink as a watcher when that
// post succeeded and fewer than 16 are registered, else releases it (its stream closes).
void watch_dashboard(std::shared_ptr<bridge::StreamSink> sink);

// Body of bridge function 42: an id of 1 to 128 bytes without NUL goes with the stream to the
// transfer-details registry; any other id releases the stream without sending anything.
void watch_transfer_details(const std::string& transfer_id, std::shared_ptr<DetailStream> stream);

// Sees every published snapshot, under the watcher lock (the devtool prints transfer changes).
// It must not call into the engine. An empty function removes it.
void set_dashboard_snapshot_observer(std::function<void(const bridge::DashboardSnapshot&)> observer);

// Number of registered watchers (tests).
std::size_t dashboard_watcher_count();

// Whether a transfer id is 1 to 128 bytes long without NUL.
bool valid_transfer_id(const std::string& transfer_id);

}  // namespace pelvane::ffi
