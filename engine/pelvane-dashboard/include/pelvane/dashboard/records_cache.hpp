#pragma once
// Finished transfers and the engine's private file folders: the stored text of a text or
// clipboard transfer, the path to reveal for a record, deleting records, and clearing the
// private text and clipboard folders. Every path handed out or deleted is first resolved
// canonically and checked to lie in a folder the engine owns; a deletion then checks and
// unlinks relative to the opened folder, so a folder swapped for a symbolic link in between
// never leads outside. `engine` is the published engine, or null before start-up. Bridge
// worker threads; locks are taken one at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

// The private folders in the data directory, always taken in this order.
inline constexpr std::array<std::string_view, 4> kPrivateCacheFolders = {"outgoing-text", "received-text",
                                                                        "outgoing-clipboard", "received-clipboard"};
inline constexpr std::uint64_t kTextPreviewBytes = 1'048'576;
inline constexpr std::uint64_t kClipboardPreviewBytes = 33'554'432;
inline constexpr std::size_t kPreviewReadChunk = 65'536;

namespace codes {
// No stored text or clipboard file can be given for the transfer (whatever the reason).
inline constexpr std::string_view text_preview_unavailable = "text.preview_unavailable";
// No path to reveal can be given for the transfer (whatever the reason).
inline constexpr std::string_view reveal_unavailable = "record.reveal_unavailable";
// The private cache could not be cleared.
inline constexpr std::string_view cache_clear_unavailable = "cache.clear_unavailable";
}  // namespace codes

using StoredTransferId = std::array<std::uint8_t, 16>;

// The first stored id (in key order) known under the dashboard transfer id.
std::optional<StoredTransferId> find_stored_transfer_id(Engine& engine, std::string_view transfer_id);

// The canonical path of the stored text of a completed text (at most 1 MiB, valid UTF-8) or
// clipboard (at most 32 MiB, a PNG) transfer, read back whole against its stored size and digest.
// Failure: "text.preview_unavailable".
Result<std::string, std::string> text_transfer_path(Engine* engine, std::string_view transfer_id);

// The top-level entry of a record: inside the destination for a completed receive (never the
// destination itself), the sender's own for a send. Failure: "record.reveal_unavailable".
Result<std::string, std::string> transfer_reveal_path(Engine* engine, std::string_view transfer_id);

// Deletes one finished transfer (1 to 128 bytes without NUL) with its stored text file and its
// part-file leftovers. transferNotControllable otherwise.
bridge::DashboardCommandResult delete_transfer_record(Dashboard& dashboard, Engine* engine,
                                                      std::string_view transfer_id);

// Deletes every finished transfer of one direction; a record whose deletion fails stays.
bridge::DashboardCommandResult clear_transfer_records(Dashboard& dashboard, Engine* engine,
                                                      bridge::TransferDirection direction);

// Deletes the regular files of the private folders that nothing unfinished needs; answers the
// bytes freed and logs "CACHE clear freed_bytes={} removed_files={}".
// Failure: "cache.clear_unavailable".
Result<std::uint64_t, std::string> clear_private_cache(Engine* engine);

// ---- pieces ----

// Deletes the stored record and the files it leaves in the engine's folders. True when gone.
bool delete_history_record(Engine& engine, std::string_view transfer_id);
// Removes the tasks, their rate samples and their details; publishes when the list is not empty.
bridge::DashboardCommandResult remove_history_tasks(Dashboard& dashboard, const std::vector<std::string>& transfer_ids);

// The canonical path when the path itself (not following a symbolic link) is a regular file of
// exactly `size` bytes.
std::optional<std::filesystem::path> canonical_sized_file(const std::filesystem::path& path, std::uint64_t size);
// `full` without as many trailing components as `relative` has beyond its first; none when
// there are not enough parents.
std::optional<std::filesystem::path> top_level_entry(const std::filesystem::path& full, std::string_view relative);
// Whether `path` lies inside `root` (component by component; the root itself counts).
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Incremental UTF-8 validation across chunk boundaries.
class Utf8StreamCheck {
 public:
  // False as soon as the bytes cannot continue valid UTF-8.
  bool feed(ByteView chunk);
  // True when no character is left incomplete.
  bool complete() const { return m_needed == 0; }

 private:
  std::uint32_t m_needed = 0;    // continuation bytes still expected
  std::uint8_t m_low = 0x80;     // allowed range of the next continuation byte
  std::uint8_t m_high = 0xBF;
};

}  // namespace pelvane::ffi
