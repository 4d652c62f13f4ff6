#pragma once
// The transfer details as the details page sees them: a tracker's snapshot, and the registry of
// the newest snapshot of each transfer and the streams that watch it (bridge function 42). The
// registry is one per dashboard, behind the registry lock.
//
// Limits: 64 entries for live publications and new watchers (a final publication stores its
// snapshot even in a full registry); 16 streams per transfer. When room is needed, the least
// recently touched entry without streams is evicted. While nobody watches any transfer, progress
// publishes nothing at all.
//
// Locks: the registry lock is never held while the dashboard lock is taken; the peak rate and the
// terminal state are read from the dashboard before (or after) it. Live publications post under
// the registry lock; a watcher's first snapshot and final snapshots are posted with no lock held.
// Every function here may be called from any thread with no engine lock held. A tracker argument
// belongs to the calling session.
//
// The sessions own their trackers and reach the registry only through their engine's events:
// details_changed (now, or throttled: when somebody watches and 250 ms have passed) after they
// change a tracker, transfer_finished with the completed tracker (its final snapshot takes the
// transfer's peak rate), details_ended for a transfer that did not complete.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/dashboard/dashboard.hpp"

namespace pelvane::ffi {

// At most this many items go into one snapshot; `omitted_items` counts the rest.
inline constexpr std::size_t kDetailWindowItems = 100;
// The window starts this many items before the first running (or waiting) item.
inline constexpr std::size_t kDetailWindowLead = 10;

inline constexpr std::size_t kDetailRegistryEntries = 64;
inline constexpr std::size_t kDetailSinksPerTransfer = 16;

// One stream of a transfer's details, as the C face opens it for the UI.
class DetailStream {
 public:
  virtual ~DetailStream() = default;
  // False once the stream is gone; the registry then drops it (releasing closes the stream).
  virtual bool post(const bridge::TransferDetailSnapshot& snapshot) = 0;
};

// Takes the rate samples of the running items and builds the snapshot (at most 100 items around
// the first running one). Changes the tracker, so it is done only for a publication or the
// final snapshot.
bridge::TransferDetailSnapshot compute_detail_rates(TransferDetailTracker& tracker, MonotonicInstant now,
                                                    std::uint64_t peak_rate);
// One item as the snapshot shows it.
bridge::TransferDetailItem detail_item_row(const TransferDetailTracker& tracker, const TransferDetailItemRow& item);
// A tracker is published at most this often for byte progress and finished files.
inline constexpr std::chrono::milliseconds kDetailPublishInterval{250};

// Publishes now: computes the snapshot with the dashboard's peak rate, stores it and posts it to
// the transfer's streams. Skipped (the snapshot dropped) when the transfer has no entry and 64
// watched entries fill the registry.
void update_transfer_details(Dashboard& dashboard, TransferDetailTracker& tracker, MonotonicInstant now);

// update_transfer_details, only when somebody watches some transfer and 250 ms have passed
// since the tracker's last publication. For stages that change the tracker themselves.
void update_transfer_details_throttled(Dashboard& dashboard, TransferDetailTracker& tracker, MonotonicInstant now);

// The final publication: with a snapshot, stores it (even in a full registry) and sends it to
// every stream of the transfer; without one, sends the stored snapshot, if any, or forgets the
// transfer. Either way every stream is released, which closes it. Never fails.
void publish_transfer_details(Dashboard& dashboard, const std::string& transfer_id,
                              std::optional<bridge::TransferDetailSnapshot> snapshot);

// The final publication of a transfer that did not complete (failed, cancelled): the tracker's
// snapshot with the dashboard's peak rate.
void publish_final_transfer_details(Dashboard& dashboard, TransferDetailTracker& tracker, MonotonicInstant now);

// Registers a stream for a checked transfer id: posts the stored snapshot (or an empty one naming
// the transfer) at once, then keeps the stream unless the transfer has ended, 16 streams watch it
// already, or the registry is full of watched transfers; a stream not kept is released.
void watch_transfer_details_impl(Dashboard& dashboard, const std::string& transfer_id,
                                 std::shared_ptr<DetailStream> stream);

// The transfer record is gone: drops its entry and releases its streams without a last snapshot.
void forget_transfer_details(Dashboard& dashboard, const std::string& transfer_id);

// A dashboard's empty registry.
std::shared_ptr<TransferDetailRegistry> make_detail_registry();

// ---- for tests ----
// Streams of all transfers (read without the lock).
std::size_t transfer_details_sink_count(Dashboard& dashboard);
std::size_t transfer_details_entry_count(Dashboard& dashboard);
// The stored snapshot of a transfer.
std::optional<bridge::TransferDetailSnapshot> stored_transfer_details(Dashboard& dashboard,
                                                                      const std::string& transfer_id);
// Empties the registry, releasing every stream.
void clear_transfer_details_for_testing(Dashboard& dashboard);

}  // namespace pelvane::ffi
