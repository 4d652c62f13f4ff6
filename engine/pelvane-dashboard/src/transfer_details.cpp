/*
 * Builds per-item snapshots of running transfers and hands them to the streams watching them.
 * compute_detail_rates turns a tracker into a snapshot, and the registry keeps the latest one per
 * transfer beside its streams, so a late watcher starts from stored state. Live updates post under
 * the registry lock and keep the streams; a final publication takes the streams out, posts the
 * last state and closes them. The dashboard lock is taken only before or after the registry lock,
 * not inside it. Code that changes the streams calls recount_sinks before unlocking, because the
 * throttle relies on that total.
 */
#include "pelvane/dashboard/transfer_details.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pelvane/context/text.hpp"
#include "pelvane/dashboard/transfers.hpp"

namespace pelvane::ffi {

using DetailStreams = std::vector<std::shared_ptr<DetailStream>>;

// An entry may have sinks but no snapshot, when a watcher registered before the first publication,
// or a snapshot but no sinks. Only an entry without sinks can be evicted.
struct TransferDetailEntry {
  DetailStreams sinks;  // at most 16
  std::optional<bridge::TransferDetailSnapshot> snapshot;
  std::uint64_t touched = 0;  // orders entries for eviction only
};

// `lock` guards `entries` and everything inside them, including the sink lists and stored
// snapshots.
struct TransferDetailRegistry {
  std::mutex lock;
  std::unordered_map<std::string, TransferDetailEntry> entries;
  // Written under the lock, read without it: zero turns every live publication off.
  std::atomic<std::size_t> total_sinks{0};
  std::atomic<std::uint64_t> touch_counter{0};
};

namespace {

using Status = DetailItemState;

// `completed` leaves the switch and shares the final return, so a value outside the enum also maps
// to completed.
bridge::TransferDetailItemStatus item_status(DetailItemState state) {
  switch (state) {
    case Status::waiting: return bridge::TransferDetailItemStatus::waiting;
    case Status::transferring: return bridge::TransferDetailItemStatus::transferring;
    case Status::completed: break;
  }
  return bridge::TransferDetailItemStatus::completed;
}

// First index of the shown window of `count` items.
std::size_t window_start(std::size_t count, std::optional<std::size_t> anchor) {
  // Everything fits, or nothing is transferring or waiting: the window starts at the first item.
  if (count <= kDetailWindowItems || !anchor) return 0;
  // Starts kDetailWindowLead items before the anchor so some finished context stays visible,
  // without wrapping below zero. If the window were 100 and the lead 10, anchor 50 of 120 items
  // would give min(40, 20) = 20, which keeps the last window full.
  const std::size_t start = *anchor < kDetailWindowLead ? 0 : *anchor - kDetailWindowLead;
  return std::min(start, count - kDetailWindowItems);
}

// The first value handed out is 1, so a new entry's 0 sorts as older than any touched one.
std::uint64_t next_touch(TransferDetailRegistry& r) { return r.touch_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// Lock held.
void recount_sinks(TransferDetailRegistry& r) {
  // Counts from scratch instead of adjusting the total, so it stays right whichever way streams
  // left: a failed post, a takeover or an erased entry.
  std::size_t total = 0;
  for (const auto& [id, entry] : r.entries) total += entry.sinks.size();
  r.total_sinks.store(total, std::memory_order_relaxed);
}

// Makes room for `transfer_id` in a full registry: drops the least recently touched entry that
// nobody watches. Lock held.
void evict_transfer_details(TransferDetailRegistry& r, const std::string& transfer_id) {
  // An id that already has an entry needs no room, so nothing is dropped for it.
  if (r.entries.size() < kDetailRegistryEntries || r.entries.contains(transfer_id)) return;
  auto victim = r.entries.end();
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->second.sinks.empty() && (victim == r.entries.end() || it->second.touched < victim->second.touched)) {
      victim = it;
    }
  }
  // With every entry watched there is no victim and the registry stays full; callers must check
  // the size again or accept going past the limit.
  if (victim != r.entries.end()) r.entries.erase(victim);
}

// Posts to each stream in order; a stream whose post failed leaves (and is released), the others
// keep their order.
void post_to_streams(DetailStreams& streams, const bridge::TransferDetailSnapshot& snapshot) {
  // Compacts in place. With streams A, B, C and a failed post to B, A stays in slot 0, C moves to
  // slot 1 and the resize to 2 cuts off the emptied tail.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i]->post(snapshot)) {
      if (kept != i) streams[kept] = std::move(streams[i]);
      ++kept;
    } else {
      streams[i].reset();  // the last reference closes the stream
    }
  }
  streams.resize(kept);
}

// Posts to every stream of the entry. Lock held.
void deliver_transfer_details(TransferDetailEntry& entry, const bridge::TransferDetailSnapshot& snapshot) {
  if (!entry.sinks.empty()) post_to_streams(entry.sinks, snapshot);
}

bool due_for_publication(TransferDetailRegistry& r, const TransferDetailTracker& tracker, MonotonicInstant now) {
  if (r.total_sinks.load(std::memory_order_relaxed) == 0) return false;  // nobody watches
  // The first publication is due at once. Later ones need the full interval since the last, and an
  // instant not after the last one is never due.
  return !tracker.last_published || (now > *tracker.last_published && now - *tracker.last_published >= kDetailPublishInterval);
}

}  // namespace

std::shared_ptr<TransferDetailRegistry> make_detail_registry() { return std::make_shared<TransferDetailRegistry>(); }

bridge::TransferDetailItem detail_item_row(const TransferDetailTracker& tracker, const TransferDetailItemRow& item) {
  bridge::TransferDetailItem row;
  row.name = item.name;
  row.is_directory = item.is_directory;
  row.total_files = item.total_files;
  row.completed_files = item.completed_files;
  row.total_bytes = item.total_bytes;
  row.transferred_bytes = item.transferred_bytes;
  row.status = item_status(item.state);
  // A waiting item keeps the row's default speed and time. A transferring one shows its current
  // rate, or 0 until that rate is valid, and a completed one its average.
  switch (item.state) {
    case Status::waiting:
      break;
    case Status::transferring:
      row.bytes_per_second = item.rate_valid ? real_to_count(item.rate) : 0;
      break;
    case Status::completed:
      row.bytes_per_second = item.average_rate;
      row.elapsed_ms = item.elapsed_ms;
      break;
  }
  if (const TransferDetailFileRow* child = detail_active_file(tracker, item)) {
    row.active_child = bridge::TransferActiveChild{child->display, child->size, child->progress};
  }
  return row;
}

// Changes the tracker as well as reading it: every transferring item takes a rate sample, even one
// outside the window, so its rate is current when the window reaches it. The item counters also
// cover the whole list, not just the rows shown.
bridge::TransferDetailSnapshot compute_detail_rates(TransferDetailTracker& tracker, MonotonicInstant now,
                                                    std::uint64_t peak_rate) {
  bridge::TransferDetailSnapshot snapshot;
  std::optional<std::size_t> first_transferring;
  std::optional<std::size_t> first_waiting;
  for (std::size_t i = 0; i < tracker.items.size(); ++i) {
    TransferDetailItemRow& item = tracker.items[i];
    switch (item.state) {
      case Status::completed:
        ++snapshot.completed_items;
        break;
      case Status::transferring:
        ++snapshot.active_items;
        if (!first_transferring) first_transferring = i;
        take_detail_rate_sample(item, now);
        break;
      case Status::waiting:
        ++snapshot.waiting_items;
        if (!first_waiting) first_waiting = i;
        break;
    }
  }
  const std::size_t count = tracker.items.size();
  // Anchors on the first transferring item, else the first waiting one. When all items are
  // completed there is no anchor and the window starts at 0.
  const std::size_t start = window_start(count, first_transferring ? first_transferring : first_waiting);
  const std::size_t end = std::min(count, start + kDetailWindowItems);

  snapshot.transfer_id = tracker.transfer_id;
  snapshot.peer_code = tracker.header.peer_code;
  snapshot.peer_address = tracker.header.peer_address;
  snapshot.peer_name = tracker.header.peer_name;
  snapshot.peak_bytes_per_second = peak_rate;
  snapshot.item_count = count;
  snapshot.file_count = tracker.file_count;
  snapshot.items.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) snapshot.items.push_back(detail_item_row(tracker, tracker.items[i]));
  const std::size_t omitted = count - (end - start);
  // Clamped to the 32-bit field, so a huge list shows the maximum instead of wrapping.
  snapshot.omitted_items = static_cast<std::uint32_t>(std::min<std::size_t>(omitted, 0xFFFFFFFFu));
  return snapshot;
}

void update_transfer_details_throttled(Dashboard& dashboard, TransferDetailTracker& tracker, MonotonicInstant now) {
  if (due_for_publication(dashboard.details(), tracker, now)) update_transfer_details(dashboard, tracker, now);
}

// Publishes regardless of the interval and of whether anyone watches; the stored snapshot serves
// watchers who come later.
void update_transfer_details(Dashboard& dashboard, TransferDetailTracker& tracker, MonotonicInstant now) {
  const std::uint64_t peak = transfer_peak_rate(dashboard, tracker.transfer_id);  // takes the dashboard lock
  bridge::TransferDetailSnapshot snapshot = compute_detail_rates(tracker, now, peak);
  // Set even if the registry then has no room, so the throttle still spaces out the attempts.
  tracker.last_published = now;

  TransferDetailRegistry& r = dashboard.details();
  std::lock_guard guard(r.lock);
  evict_transfer_details(r, tracker.transfer_id);
  auto it = r.entries.find(tracker.transfer_id);
  if (it == r.entries.end()) {
    // No recount is needed here: an evicted entry had no sinks, so the total is unchanged.
    if (r.entries.size() >= kDetailRegistryEntries) return;  // full of watched transfers
    it = r.entries.emplace(tracker.transfer_id, TransferDetailEntry{}).first;
  }
  TransferDetailEntry& entry = it->second;
  entry.touched = next_touch(r);
  deliver_transfer_details(entry, snapshot);
  entry.snapshot = std::move(snapshot);
  recount_sinks(r);
}

// Ends the live streams of a transfer. With a snapshot, that one is stored and posted; without
// one, the stored snapshot is posted again as the last state. If none is stored either, the entry
// goes and its streams close without a post.
void publish_transfer_details(Dashboard& dashboard, const std::string& transfer_id,
                              std::optional<bridge::TransferDetailSnapshot> snapshot) {
  TransferDetailRegistry& r = dashboard.details();
  DetailStreams taken;
  {
    std::lock_guard guard(r.lock);
    if (snapshot) {
      evict_transfer_details(r, transfer_id);
      TransferDetailEntry& entry = r.entries[transfer_id];  // past the limit if need be
      entry.touched = next_touch(r);
      // Taking the streams out under the lock means no later update can post to them after the
      // final state.
      taken = std::move(entry.sinks);
      entry.sinks.clear();
      // The snapshot is moved when nobody needs it again and copied otherwise, because the post
      // below still reads it.
      if (taken.empty()) {
        entry.snapshot = std::move(snapshot);
      } else {
        entry.snapshot = *snapshot;
      }
    } else {
      const auto it = r.entries.find(transfer_id);
      if (it == r.entries.end()) return;
      taken = std::move(it->second.sinks);
      it->second.sinks.clear();
      if (it->second.snapshot) {
        it->second.touched = next_touch(r);
        if (!taken.empty()) snapshot = it->second.snapshot;
      } else {
        r.entries.erase(it);
      }
    }
    recount_sinks(r);
  }
  // Posting happens after the lock is released, on streams that this call alone took from the
  // registry.
  if (snapshot && !taken.empty()) post_to_streams(taken, *snapshot);
  taken.clear();  // every stream closes: the watchers have the last state
}

void publish_final_transfer_details(Dashboard& dashboard, TransferDetailTracker& tracker, MonotonicInstant now) {
  const std::uint64_t peak = transfer_peak_rate(dashboard, tracker.transfer_id);
  publish_transfer_details(dashboard, tracker.transfer_id, compute_detail_rates(tracker, now, peak));
}

// Posts a first snapshot, then registers the stream for live updates. The end of the transfer is
// checked both before and after registration, since it can fall in between and nobody would then
// close the stream.
void watch_transfer_details_impl(Dashboard& dashboard, const std::string& transfer_id,
                                 std::shared_ptr<DetailStream> sink) {
  if (!sink) return;
  TransferDetailRegistry& r = dashboard.details();
  std::optional<bridge::TransferDetailSnapshot> stored;
  {
    std::lock_guard guard(r.lock);
    if (const auto it = r.entries.find(transfer_id); it != r.entries.end()) stored = it->second.snapshot;
  }
  const std::uint64_t peak = transfer_peak_rate(dashboard, transfer_id);
  const bool ended = transfer_is_terminal(dashboard, transfer_id);

  bridge::TransferDetailSnapshot first;
  if (stored) {
    first = std::move(*stored);
    // The stored snapshot may be older than the current peak, so the higher of the two is shown.
    first.peak_bytes_per_second = std::max(first.peak_bytes_per_second, peak);
  } else {
    first.transfer_id = transfer_id;  // nothing known yet: only the id
    first.peak_bytes_per_second = peak;
  }
  if (!sink->post(first) || ended) return;  // releasing the sink closes the stream

  {
    std::unique_lock guard(r.lock);
    evict_transfer_details(r, transfer_id);
    auto it = r.entries.find(transfer_id);
    if (it == r.entries.end()) {
      // All entries are watched: this watcher gets only its first snapshot.
      if (r.entries.size() >= kDetailRegistryEntries) {
        guard.unlock();
        return;
      }
      it = r.entries.emplace(transfer_id, TransferDetailEntry{}).first;
      it->second.touched = next_touch(r);
    }
    // Moving leaves `sink` null, so the reset below only affects a stream that was refused.
    if (it->second.sinks.size() < kDetailSinksPerTransfer) it->second.sinks.push_back(std::move(sink));
    recount_sinks(r);
  }
  sink.reset();  // not kept (a 17th watcher): its stream closes after the first snapshot
  // The transfer may have ended between the first snapshot and the registration.
  if (transfer_is_terminal(dashboard, transfer_id)) publish_transfer_details(dashboard, transfer_id, std::nullopt);
}

void forget_transfer_details(Dashboard& dashboard, const std::string& transfer_id) {
  TransferDetailRegistry& r = dashboard.details();
  // Declared outside the locked block so the streams are released, and may close, after the lock
  // is gone. Nothing is posted to them.
  DetailStreams released;
  {
    std::lock_guard guard(r.lock);
    const auto it = r.entries.find(transfer_id);
    if (it == r.entries.end()) return;
    released = std::move(it->second.sinks);
    r.entries.erase(it);
    recount_sinks(r);
  }
}

std::size_t transfer_details_sink_count(Dashboard& dashboard) {
  return dashboard.details().total_sinks.load(std::memory_order_relaxed);
}

std::size_t transfer_details_entry_count(Dashboard& dashboard) {
  TransferDetailRegistry& r = dashboard.details();
  std::lock_guard guard(r.lock);
  return r.entries.size();
}

// Returns a copy. An unknown transfer and one that has watchers but no publication yet both give
// nullopt.
std::optional<bridge::TransferDetailSnapshot> stored_transfer_details(Dashboard& dashboard,
                                                                      const std::string& transfer_id) {
  TransferDetailRegistry& r = dashboard.details();
  std::lock_guard guard(r.lock);
  const auto it = r.entries.find(transfer_id);
  return it == r.entries.end() ? std::nullopt : it->second.snapshot;
}

void clear_transfer_details_for_testing(Dashboard& dashboard) {
  TransferDetailRegistry& r = dashboard.details();
  // The swap empties the registry under the lock, while the old entries and their streams are
  // destroyed after it.
  std::unordered_map<std::string, TransferDetailEntry> released;
  {
    std::lock_guard guard(r.lock);
    released.swap(r.entries);
    recount_sinks(r);
  }
}

}  // namespace pelvane::ffi
