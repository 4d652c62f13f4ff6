#pragma once
// The per-transfer details tracker: which top-level files and folders a transfer holds, how far
// each has come, how fast it moves and which file inside a folder is being written.
//
// Each running send or receive session owns one tracker and changes it without locks; nothing
// here is shared. Operations never fail: an unknown file id, a finished file or a completed item
// makes them do nothing. Counters are unsigned 64-bit and saturate. Instants are the engine's
// monotonic clock (engine.clock().now()); an elapsed time is never negative.
//
// What the details page is shown of a tracker, and its publication, is the dashboard's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelvane/context/clock.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/core/resume_plan.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class EngineEvents;

enum class DetailItemState : std::uint8_t { waiting, transferring, completed };

// Who the transfer is with, as the details page shows it.
struct TransferDetailHeader {
  std::string peer_name;                    // cleaned display name
  std::optional<std::string> peer_code;     // first four hex digits of the peer id, upper case
  std::optional<std::string> peer_address;  // remote IP address without port or brackets
  bool operator==(const TransferDetailHeader&) const = default;
};

// One manifest entry as the tracker is built from it.
struct TransferDetailRow {
  std::string path;        // relative, "/"-separated
  std::uint64_t size = 0;
  std::uint64_t progress = 0;  // bytes already present (resume offset)
  std::optional<core::FileId> file_id;
  bool is_directory = false;
  bool done = false;
  bool untimed = false;  // the item must not report an average rate
};

// One file of the receiver's resume plan.
struct DetailResumeEntry {
  core::FileId file_id{};
  std::uint64_t offset = 0;
  bool complete = false;
};

// What a payload stage reports. Kind 1 only counts in the dashboard; the tracker ignores it.
struct DetailProgressEvent {
  enum class Kind : std::uint8_t { file_bytes = 0, plain_bytes = 1, file_finished = 2, rate_reset = 3 };
  Kind kind = Kind::plain_bytes;
  core::FileId file_id{};   // kinds 0 and 2
  std::uint64_t bytes = 0;  // kinds 0 and 1
  bool untimed = false;     // kind 2: the peer verified the file without writing it

  static DetailProgressEvent file_bytes(const core::FileId& id, std::uint64_t bytes) {
    return {Kind::file_bytes, id, bytes, false};
  }
  static DetailProgressEvent plain_bytes(std::uint64_t bytes) { return {Kind::plain_bytes, {}, bytes, false}; }
  static DetailProgressEvent file_finished(const core::FileId& id, bool untimed) {
    return {Kind::file_finished, id, 0, untimed};
  }
  static DetailProgressEvent rate_reset() { return {Kind::rate_reset, {}, 0, false}; }
};

// One top-level name of the transfer.
struct TransferDetailItemRow {
  bool rate_valid = false;
  double rate = 0;  // smoothed bytes per second
  bool has_active_file = false;
  std::size_t active_file = 0;  // index into files: the file that last received bytes
  std::string name;
  std::vector<std::size_t> file_indices;  // row order
  std::optional<MonotonicInstant> first_progress;
  std::optional<MonotonicInstant> sample_at;
  std::uint64_t total_files = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t sample_bytes = 0;  // transferred_bytes at sample_at
  std::uint64_t average_rate = 0;  // set when the item completes
  std::uint64_t elapsed_ms = 0;    // set when the item completes
  bool is_directory = false;
  bool untimed = false;
  DetailItemState state = DetailItemState::waiting;
  bool operator==(const TransferDetailItemRow&) const = default;
};

struct TransferDetailFileRow {
  std::string display;
  std::size_t item = 0;  // index into items
  std::uint64_t size = 0;
  std::uint64_t progress = 0;  // never above size
  bool done = false;
  bool operator==(const TransferDetailFileRow&) const = default;
};

struct TransferDetailTracker {
  std::string transfer_id;  // the dashboard's transfer id
  TransferDetailHeader header;
  std::vector<TransferDetailItemRow> items;  // order of first appearance
  std::vector<TransferDetailFileRow> files;  // row order
  // (file id, index into files), sorted by id, one entry per id (a repeated id: the last row).
  // A sorted list rather than a hash map: no per-id hashing to build it, and no peer-chosen ids
  // can make its lookups degrade.
  std::vector<std::pair<core::FileId, std::size_t>> file_index;
  std::optional<MonotonicInstant> last_published;  // set by the registry
  std::uint64_t file_count = 0;
};

// The header from what authentication proved: the cleaned display name (the peer id's short
// form when nothing is left), the peer code, and the remote IP address when there is one.
TransferDetailHeader describe_transfer_peer(const std::array<std::uint8_t, 16>& peer_id,
                                            const std::optional<transport::SocketAddress>& remote,
                                            std::string_view display_name);

// Rows of a send, in manifest order: no file id for folders, nothing done yet.
std::vector<TransferDetailRow> collect_detail_rows(const std::vector<core::ManifestItem>& items, bool untimed);

TransferDetailTracker build_detail_tracker(std::string transfer_id, TransferDetailHeader header,
                                           const std::vector<TransferDetailRow>& rows);
// For a send as soon as its manifest is ready: empty header, untimed false for a new send and
// true for a send resumed after a restart.
TransferDetailTracker build_detail_tracker_for_task(std::string transfer_id, TransferDetailHeader header,
                                                    const std::vector<core::ManifestItem>& items, bool untimed);

void set_detail_header(TransferDetailTracker& tracker, TransferDetailHeader header);
// Bytes of one file arrived or left.
void set_detail_item_progress(TransferDetailTracker& tracker, const core::FileId& file_id, std::uint64_t bytes,
                              MonotonicInstant now);
// One file is finished; untimed when it was not timed here (skipped, verified without writing).
void complete_detail_item(TransferDetailTracker& tracker, const core::FileId& file_id, bool untimed,
                          MonotonicInstant now);
// Files the receive plan leaves out: each finished, untimed.
void complete_skipped_detail_files(TransferDetailTracker& tracker, std::span<const core::FileId> file_ids);
// The transfer succeeded: every file and item finished.
void complete_all_detail_items(TransferDetailTracker& tracker, MonotonicInstant now);
// The receiver's resume plan; may move any item to any state.
void apply_resume_to_detail_items(TransferDetailTracker& tracker, std::span<const DetailResumeEntry> entries);
// The relative path a received file was committed under. In a single-file item the item takes
// the name too; inside a folder only the file's shown name changes.
void set_detail_file_name(TransferDetailTracker& tracker, const core::FileId& file_id, std::string_view path);
// The tracker's part of a progress event. A rate reset clears every running item's rate sample
// and marks it untimed once it has started.
void apply_detail_event(TransferDetailTracker& tracker, const DetailProgressEvent& event, MonotonicInstant now);
// The progress hook of the payload stages: applies the event and reports the change, to be
// published at once for a rate reset and otherwise when due.
void record_item_progress(EngineEvents& events, TransferDetailTracker& tracker, const DetailProgressEvent& event,
                          MonotonicInstant now);

// One rate sample of a running item: the rate since the previous sample, smoothed over about a
// second. The smoothing weighs the time between samples, so samples are taken only when the
// rate is shown (a publication, the final snapshot).
void take_detail_rate_sample(TransferDetailItemRow& item, MonotonicInstant now);
// The file a running folder shows as being written: the one that last got bytes while still
// unfinished, else the first started unfinished one; none for a waiting or completed item or a
// single file.
const TransferDetailFileRow* detail_active_file(const TransferDetailTracker& tracker,
                                                const TransferDetailItemRow& item);

}  // namespace pelvane::ffi
