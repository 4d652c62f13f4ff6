/*
 * Keeps the progress of one transfer as file rows grouped into top-level items. The build step
 * makes both and an index sorted by file id; later events find a file through that index, change
 * its row and carry the same change into its item, so the item totals follow the files. Items go
 * from waiting through transferring to completed, and only a resume list can take one back. Live
 * rates are sampled separately, while completion works out an average unless the item is untimed.
 * Nothing here locks the tracker, so calls on one tracker must not overlap.
 */
#include "pelvane/context/detail_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/events.hpp"
#include "pelvane/context/text.hpp"

namespace pelvane::ffi {
namespace {

using Status = DetailItemState;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Compares b with the room left above a, so the test itself can't wrap: for a = kMaxCount - 1, b =
// 1 still fits and b = 2 gives kMaxCount.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  return std::min(add_saturating(a, b), cap);
}

// Zero when now isn't after from, so callers never see a negative duration.
MonotonicClock::duration elapsed_since(MonotonicInstant from, MonotonicInstant now) {
  return now > from ? now - from : MonotonicClock::duration::zero();
}

// "/a/b/" gives "a/b": first is 1, the last other character is at 3, so three characters are
// taken. Slashes alone give an empty view; repeated inner slashes stay.
std::string_view trim_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return path.substr(first, path.find_last_not_of('/') - first + 1);
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Ignores the position, so two entries with one id are equal and a stable sort leaves them in row
// order.
bool id_before(const std::pair<core::FileId, std::size_t>& a, const std::pair<core::FileId, std::size_t>& b) {
  return a.first < b.first;
}

TransferDetailFileRow* find_file(TransferDetailTracker& tracker, const core::FileId& file_id) {
  const auto& index = tracker.file_index;
  // The 0 is filler, since id_before reads the id alone. The search needs the index settled, and
  // the pointer returned holds only until tracker.files grows.
  const auto it = std::lower_bound(index.begin(), index.end(), std::pair(file_id, std::size_t{0}), id_before);
  return it == index.end() || it->first != file_id ? nullptr : &tracker.files[it->second];
}

// Sorts the index by id (manifest positions arrive sorted already) and keeps the last row of a
// repeated id.
void settle_file_index(std::vector<std::pair<core::FileId, std::size_t>>& index) {
  if (!std::is_sorted(index.begin(), index.end(), id_before)) std::stable_sort(index.begin(), index.end(), id_before);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    // Skips an entry whose successor has the same id: A at 0, A at 3, B at 1 becomes A at 3, B at
    // 1. Writing in place works because kept never passes i.
    if (i + 1 < index.size() && index[i + 1].first == index[i].first) continue;
    index[kept++] = index[i];
  }
  index.resize(kept);
}

// Average rate and duration of an item that has just completed; both 0 when it was not timed.
void settle_completed_timing(TransferDetailItemRow& item, MonotonicInstant now) {
  item.average_rate = 0;
  item.elapsed_ms = 0;
  // Without bytes or a first progress there is nothing to divide; an untimed item has bytes or
  // pauses that its clock didn't cover.
  if (item.total_bytes == 0 || item.untimed || !item.first_progress) return;
  const auto elapsed = elapsed_since(*item.first_progress, now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Less than a whole millisecond stays at 0 for both values, which also keeps a near-zero divisor
  // out of the rate.
  if (ms <= 0) return;
  item.elapsed_ms = static_cast<std::uint64_t>(ms);
  // Divides by the unrounded time: 3,000,000 bytes in 1.5 s give 2,000,000 per second.
  item.average_rate = real_to_count(static_cast<double>(item.total_bytes) /
                                    std::chrono::duration<double>(elapsed).count());
}

// The caller must settle untimed and total_bytes first, because the average is worked out here
// from both.
void mark_completed(TransferDetailItemRow& item, MonotonicInstant now) {
  item.state = Status::completed;
  item.rate_valid = false;
  item.has_active_file = false;
  settle_completed_timing(item, now);
}

}  // namespace

TransferDetailHeader describe_transfer_peer(const std::array<std::uint8_t, 16>& peer_id,
                                            const std::optional<transport::SocketAddress>& remote,
                                            std::string_view display_name) {
  const std::string hex = to_hex(ByteView(peer_id.data(), peer_id.size()));
  TransferDetailHeader header;
  // A peer without a usable name is listed by the first 12 hex characters of its id; the code
  // below is the first four in upper case, so 0a1b becomes 0A1B.
  header.peer_name = clean_peer_name(display_name, std::string_view(hex).substr(0, 12));
  std::string code = hex.substr(0, 4);
  for (char& c : code) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  header.peer_code = std::move(code);
  if (remote) {
    transport::SocketAddress address = *remote;
    address.scope_id = 0;  // the zone is this machine's interface number, not the peer's address
    header.peer_address = address.ip_text();
  }
  return header;
}

std::vector<TransferDetailRow> collect_detail_rows(const std::vector<core::ManifestItem>& items, bool untimed) {
  std::vector<TransferDetailRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    TransferDetailRow row;
    row.path = item.relative_path;
    row.size = item.size;
    // A directory row carries no id, so no progress event can be matched to it.
    if (!item.is_directory) row.file_id = item.file_id;
    row.is_directory = item.is_directory;
    row.untimed = untimed;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Items appear in the order their top component is first seen: "docs/a.txt", "x.png", "docs/b.txt"
// give docs with two files, then x.png with one. Rows may carry earlier progress, which decides
// the starting state of each item.
TransferDetailTracker build_detail_tracker(std::string transfer_id, TransferDetailHeader header,
                                           const std::vector<TransferDetailRow>& rows) {
  TransferDetailTracker tracker;
  tracker.transfer_id = std::move(transfer_id);
  tracker.header = std::move(header);
  tracker.files.reserve(rows.size());
  tracker.file_index.reserve(rows.size());
  // The keys are views into the paths of rows, which outlive the map. Views into the item names
  // could dangle when tracker.items grows.
  std::unordered_map<std::string_view, std::size_t> item_by_name;
  for (const auto& row : rows) {
    const std::string_view path = trim_slashes(row.path);
    if (path.empty()) continue;
    const auto slash = path.find('/');
    const bool nested = slash != std::string_view::npos;
    const std::string_view top = path.substr(0, slash);
    // The size is the position a new item will get, so the push_back below must happen before
    // anything else is added to tracker.items.
    auto [found, added] = item_by_name.try_emplace(top, tracker.items.size());
    if (added) {
      TransferDetailItemRow item;
      item.name = std::string(top);
      item.is_directory = row.is_directory || nested;
      tracker.items.push_back(std::move(item));
    } else if (row.is_directory || nested) {
      // One nested or directory row is enough to make the item a folder, whatever order the rows
      // come in.
      tracker.items[found->second].is_directory = true;
    }
    // A directory row adds an item but no file, so an empty folder keeps zero totals.
    if (row.is_directory) continue;

    const std::size_t file = tracker.files.size();
    TransferDetailFileRow entry;
    entry.display = std::string(nested ? last_component(path) : path);
    entry.item = found->second;
    entry.size = row.size;
    // A done file counts in full even when its recorded progress is lower; otherwise progress
    // can't exceed the size.
    entry.progress = row.done ? row.size : std::min(row.size, row.progress);
    entry.done = row.done;
    if (row.file_id) tracker.file_index.emplace_back(*row.file_id, file);

    TransferDetailItemRow& item = tracker.items[found->second];
    item.file_indices.push_back(file);
    item.total_files = add_saturating(item.total_files, 1);
    if (row.done) item.completed_files = add_saturating(item.completed_files, 1);
    item.total_bytes = add_saturating(item.total_bytes, row.size);
    item.transferred_bytes = add_saturating(item.transferred_bytes, entry.progress);
    if (row.untimed) item.untimed = true;
    tracker.files.push_back(std::move(entry));
    tracker.file_count = add_saturating(tracker.file_count, 1);
  }
  // Must follow the last row, since lookups by id use a binary search.
  settle_file_index(tracker.file_index);
  for (auto& item : tracker.items) {
    item.sample_bytes = item.transferred_bytes;
    if (item.completed_files == item.total_files) {  // all files done, or a folder without files
      item.state = Status::completed;
      // No clock ran for this work, so there is no average to show.
      item.untimed = true;
    } else if (item.transferred_bytes > 0 || item.completed_files > 0) {  // resumed
      item.state = Status::transferring;
      // The average divides all of total_bytes by the time since first progress; bytes from before
      // this tracker would inflate it.
      item.untimed = true;
    }
  }
  return tracker;
}

TransferDetailTracker build_detail_tracker_for_task(std::string transfer_id, TransferDetailHeader header,
                                                    const std::vector<core::ManifestItem>& items, bool untimed) {
  return build_detail_tracker(std::move(transfer_id), std::move(header), collect_detail_rows(items, untimed));
}

void set_detail_header(TransferDetailTracker& tracker, TransferDetailHeader header) {
  tracker.header = std::move(header);
}

// bytes is an increment, not a position. A file of 100 at 90 that is given 20 stops at 100, and
// its item gains only the 10 that counted. Unknown ids and finished files are ignored.
void set_detail_item_progress(TransferDetailTracker& tracker, const core::FileId& file_id, std::uint64_t bytes,
                              MonotonicInstant now) {
  TransferDetailFileRow* file = find_file(tracker, file_id);
  if (file == nullptr || file->done) return;
  const std::uint64_t before = file->progress;
  file->progress = add_capped(file->progress, bytes, file->size);
  const std::uint64_t increase = file->progress - before;
  TransferDetailItemRow& item = tracker.items[file->item];
  if (item.state == Status::completed) return;
  item.transferred_bytes = add_capped(item.transferred_bytes, increase, item.total_bytes);
  // Starts the clock for the item's average; later progress must not move it.
  if (!item.first_progress) item.first_progress = now;
  if (!item.sample_at) {
    item.sample_at = now;
    // The baseline is the count before this increase, so these bytes enter the first rate: an item
    // now at 500 after gaining 100 starts from 400.
    item.sample_bytes = item.transferred_bytes - std::min(increase, item.transferred_bytes);
  }
  item.state = Status::transferring;
  item.has_active_file = true;
  // Stored as a position, which stays right in a copy of the tracker where a pointer would not.
  item.active_file = static_cast<std::size_t>(file - tracker.files.data());
}

// Credits whatever progress events left out: a file of 100 at 60 adds 40 to its item. A second
// call for the same file does nothing, so it can't be counted twice.
void complete_detail_item(TransferDetailTracker& tracker, const core::FileId& file_id, bool untimed,
                          MonotonicInstant now) {
  TransferDetailFileRow* file = find_file(tracker, file_id);
  if (file == nullptr || file->done) return;
  const std::size_t index = static_cast<std::size_t>(file - tracker.files.data());
  TransferDetailItemRow& item = tracker.items[file->item];
  file->done = true;
  // Has to run before progress is raised to the size, or the remainder would be 0.
  item.transferred_bytes = add_capped(item.transferred_bytes, file->size - file->progress, item.total_bytes);
  file->progress = file->size;
  item.completed_files = add_capped(item.completed_files, 1, item.total_files);
  if (item.has_active_file && item.active_file == index) item.has_active_file = false;
  // One untimed file makes the whole item untimed. It is set before mark_completed, which reads
  // it.
  if (untimed) item.untimed = true;
  if (item.completed_files < item.total_files) {
    // A folder's file can finish without any progress event, for example an empty one, so the item
    // may still be waiting here.
    if (item.state == Status::waiting) item.state = Status::transferring;
    return;
  }
  mark_completed(item, now);
}

// A folder with only some files skipped moves to transferring and stays untimed, so its later
// completion shows no average.
void complete_skipped_detail_files(TransferDetailTracker& tracker, std::span<const core::FileId> file_ids) {
  // Untimed completions never read the instant.
  for (const auto& id : file_ids) complete_detail_item(tracker, id, true, MonotonicInstant{});
}

// Brings everything to its total regardless of which events arrived. Items that completed earlier
// keep the average they already have.
void complete_all_detail_items(TransferDetailTracker& tracker, MonotonicInstant now) {
  for (auto& file : tracker.files) {
    file.done = true;
    file.progress = file.size;
  }
  for (auto& item : tracker.items) {
    if (item.state == Status::completed) continue;
    // A shortfall means that part of the item was never seen arriving, so its time says nothing
    // about its rate. The test must come before the totals are overwritten.
    if (item.transferred_bytes < item.total_bytes || item.completed_files < item.total_files) item.untimed = true;
    item.transferred_bytes = item.total_bytes;
    item.completed_files = item.total_files;
    mark_completed(item, now);
  }
}

// Sets file rows to the given state, which may lower progress or undo a finished file, then
// recounts each item from all its files. Recounting, rather than adding, means that applying the
// same list twice gives the same totals.
void apply_resume_to_detail_items(TransferDetailTracker& tracker, std::span<const DetailResumeEntry> entries) {
  for (const auto& entry : entries) {
    TransferDetailFileRow* file = find_file(tracker, entry.file_id);
    if (file == nullptr) continue;
    file->done = entry.complete;
    // An offset beyond the end counts as the full size, but the file stays unfinished unless the
    // entry says complete.
    file->progress = entry.complete ? file->size : std::min(file->size, entry.offset);
  }
  for (auto& item : tracker.items) {
    // An empty folder has no rows to recount and keeps its completed state.
    if (item.is_directory && item.file_indices.empty()) continue;
    std::uint64_t bytes = 0;
    std::uint64_t done = 0;
    for (const std::size_t index : item.file_indices) {
      bytes = add_saturating(bytes, tracker.files[index].progress);
      if (tracker.files[index].done) done = add_saturating(done, 1);
    }
    item.transferred_bytes = std::min(bytes, item.total_bytes);
    item.completed_files = std::min(done, item.total_files);
    item.rate_valid = false;
    item.has_active_file = false;
    // Without a sample time the next progress sets a new baseline, so the resumed bytes don't show
    // up as a burst of speed.
    item.sample_at.reset();
    item.sample_bytes = item.transferred_bytes;
    if (done == item.file_indices.size()) {
      item.state = Status::completed;
      item.untimed = true;
      item.average_rate = 0;
      item.elapsed_ms = 0;
    } else if (done > 0 || bytes > 0) {
      item.state = Status::transferring;
      item.untimed = true;
    } else {
      item.state = Status::waiting;
      // Nothing has arrived, so the average may start with the next progress; an untimed mark set
      // earlier stays.
      item.first_progress.reset();
    }
  }
}

// A lone top-level file is its own item, so both names change. For a file in a folder, or a new
// path with a slash, only the file's display name changes and the item keeps its name. A path
// without any name leaves both alone.
void set_detail_file_name(TransferDetailTracker& tracker, const core::FileId& file_id, std::string_view path) {
  TransferDetailFileRow* file = find_file(tracker, file_id);
  if (file == nullptr) return;
  path = trim_slashes(path);
  if (path.empty()) return;
  TransferDetailItemRow& item = tracker.items[file->item];
  if (!item.is_directory && path.find('/') == std::string_view::npos) {
    item.name = std::string(path);
    file->display = std::string(path);
  } else {
    file->display = std::string(last_component(path));
  }
}

// Only events that name a file, and rate resets, change rows; plain_bytes changes none.
void apply_detail_event(TransferDetailTracker& tracker, const DetailProgressEvent& event, MonotonicInstant now) {
  switch (event.kind) {
    case DetailProgressEvent::Kind::file_bytes:
      set_detail_item_progress(tracker, event.file_id, event.bytes, now);
      return;
    case DetailProgressEvent::Kind::plain_bytes:
      return;
    case DetailProgressEvent::Kind::file_finished:
      complete_detail_item(tracker, event.file_id, event.untimed, now);
      return;
    case DetailProgressEvent::Kind::rate_reset:
      for (auto& item : tracker.items) {
        if (item.state == Status::completed) continue;
        // Time spent waiting must not count towards this item's average.
        if (item.first_progress || item.transferred_bytes > 0 || item.completed_files > 0) item.untimed = true;
        // Discards the live rate and its baseline, so that the next sample doesn't spread new
        // bytes over the pause.
        item.rate_valid = false;
        item.sample_at.reset();
        item.sample_bytes = item.transferred_bytes;
      }
      return;
  }
}

// The first call without a baseline only sets one; a rate needs two points.
void take_detail_rate_sample(TransferDetailItemRow& item, MonotonicInstant now) {
  if (!item.sample_at) {
    item.sample_at = now;
    item.sample_bytes = item.transferred_bytes;
    return;
  }
  const double t = std::chrono::duration<double>(elapsed_since(*item.sample_at, now)).count();
  // Keeps the old baseline when no time has passed, so those bytes count in the next sample. The
  // second test also prevents the unsigned difference below from wrapping.
  if (!(t > 0) || item.transferred_bytes < item.sample_bytes) return;
  const double r = static_cast<double>(item.transferred_bytes - item.sample_bytes) / t;
  // The new rate weighs 1 - exp(-t), about 0.63 after one second: 1000 followed by a sample of
  // 2000 gives about 1632. Short gaps weigh less, so uneven sampling is smoothed evenly. The first
  // rate is taken whole.
  item.rate = item.rate_valid ? item.rate + (r - item.rate) * (1 - std::exp(-t)) : r;
  item.rate_valid = true;
  item.sample_at = now;
  item.sample_bytes = item.transferred_bytes;
}

// Null unless the item is a folder in transfer. The file that last progressed is preferred; the
// pointer holds only while tracker.files is unchanged.
const TransferDetailFileRow* detail_active_file(const TransferDetailTracker& tracker,
                                                const TransferDetailItemRow& item) {
  if (!item.is_directory || item.state != Status::transferring) return nullptr;
  if (item.has_active_file && !tracker.files[item.active_file].done) return &tracker.files[item.active_file];
  // Once the active file has finished or a resume cleared it, the first partly transferred file in
  // row order stands in; files not yet begun are passed over.
  for (const std::size_t index : item.file_indices) {
    const auto& file = tracker.files[index];
    if (!file.done && file.progress > 0) return &file;
  }
  return nullptr;
}

// The event is applied first, so what is published includes it. A rate reset asks for immediate
// publishing, while the frequent progress events are throttled.
void record_item_progress(EngineEvents& events, TransferDetailTracker& tracker, const DetailProgressEvent& event,
                          MonotonicInstant now) {
  apply_detail_event(tracker, event, now);
  const bool reset = event.kind == DetailProgressEvent::Kind::rate_reset;
  events.details_changed(tracker, now, reset ? DetailPublish::now : DetailPublish::throttled);
}

}  // namespace pelvane::ffi
