#pragma once
// Destination preparation of a receive: where each entry goes, what happens when the name
// is taken (identical file skipped; leftover of an unfinished receive renamed around; else
// the conflict policy), where its part file goes, conflict-free names, folder creation,
// free space and publication.
//
// Part files: a file found on disk is never removed or reused here. Each entry's part file
// name is chosen free (see pick_part_path) and recorded with the transfer (the file row's
// temp_path); only that recorded file is later cut back on resume or removed by recovery.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/core/file_error.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/core/shared_storage.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::core {

inline constexpr unsigned kMaxConflictRenames = 10'000;

enum class ConflictPolicy : std::uint8_t { Ask = 0, Rename = 1, Overwrite = 2, Skip = 3 };

// Fully lower-cased relative paths already chosen in this manifest, each kept as a 16-byte
// BLAKE3 key of the lowered text rather than as a second copy of the path: a large manifest is
// held once. A peer cannot choose two paths whose keys collide.
class TakenNames {
 public:
  using Key = std::array<std::uint8_t, 16>;
  TakenNames() = default;
  TakenNames(std::initializer_list<std::string_view> lowered) {
    for (auto text : lowered) insert(text);
  }
  // `lowered`: a relative path already fully lower-cased. `.second` is false when it was there.
  std::pair<Key, bool> insert(std::string_view lowered);
  bool contains(std::string_view lowered) const;
  bool empty() const { return m_keys.empty(); }
  std::size_t size() const { return m_keys.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t out = 0;
      std::memcpy(&out, key.data(), sizeof out);
      return out;
    }
  };
  std::unordered_set<Key, KeyHash> m_keys;
};

struct PreparedReceiveEntry {
  std::filesystem::path receive_root;
  std::string relative_destination;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::optional<Digest> expected_digest;
  FileId file_id{};
  std::string display_path;
  // Where the part file goes (root joined with the destination's folder and the part name);
  // stored as the file row's temp_path. Pick it again with pick_part_path after a later rename.
  std::filesystem::path part_path;
  bool overwrite = false;
  bool skip = false;
  bool received = false;   // used later by the payload stage
  bool committed = false;  // used later by the payload stage
  std::uint32_t conflict = 0;       // 1 when the user must be asked
  std::uint32_t conflict_kind = 0;  // 1 when the existing file could not be read
};

struct DestinationDecision {
  enum class Action : std::uint8_t { Write, Overwrite, Skip, Ask };
  std::string relative_path;
  Action action = Action::Write;
  std::uint32_t conflict_kind = 0;
};

struct PreparedBatch {
  std::vector<PreparedReceiveEntry> entries;
  std::vector<std::string> folders;
  TakenNames taken;
};

// A path as stored in the database (invalid UTF-8 replaced by U+FFFD): the receive root,
// a part file's temp_path.
std::string stored_path_text(const std::filesystem::path& path);
std::string receive_root_text(const std::filesystem::path& root);

// One batch of the manifest, in order. `taken` must already hold every (lower-cased) path of
// the whole manifest, as the manifest stage fills it; the batch's own are added here too. An
// entry that keeps its name hands its path text on to the prepared entry, which is not copied.
Result<PreparedBatch, std::string> prepare_receive_entries(const std::filesystem::path& root, SharedStorage* storage,
                                                           std::vector<protocol::FileEntry> batch,
                                                           TakenNames taken, bool publish, bool special,
                                                           ConflictPolicy policy);
Result<DestinationDecision, std::string> resolve_destination(const std::filesystem::path& root,
                                                             const std::string& root_text,
                                                             const std::string& relative_path, std::uint64_t size,
                                                             const std::optional<Digest>& expected,
                                                             ConflictPolicy policy, SharedStorage* storage,
                                                             TakenNames& taken);
// True when a part file lies beside the destination (".NAME.part" or "NAME.part") and an
// unfinished stored receive into the same root still has an unfinished file at that path:
// the name is then left to that receive. Nothing on disk is touched.
Result<bool, std::string> leftover_in_use(const std::filesystem::path& root, const std::string& root_text,
                                          const std::string& relative_path, SharedStorage& storage);
Result<std::string, std::string> pick_conflict_free_name(const std::filesystem::path& root,
                                                         const std::string& relative_path, TakenNames& taken);
// The part file of a new receive of `relative_destination`: ".NAME.part" beside it when free,
// else the first free ".NAME~N.part" (N = 1..10,000; then "file.rename_exhausted"). Free:
// nothing on disk under that name (a link counts) and not a path of this transfer in
// `taken` (every manifest path is there), which then gets the part's relative path too.
Result<std::filesystem::path, std::string> pick_part_path(const std::filesystem::path& root,
                                                          const std::string& relative_destination,
                                                          TakenNames& taken);
Result<void, std::string> prepare_destination(const std::filesystem::path& root,
                                              const std::vector<std::string>& folders);
Result<std::uint64_t, std::string> check_free_space(const std::filesystem::path& root);
// A committed file's verified ranges that no checkpoint stored yet: they join its completion.
struct LastRanges {
  std::vector<storage::ByteRange> ranges;
  std::uint64_t generation = 0;
};
Result<void, std::string> publish_received_file(const std::filesystem::path& final_path,
                                                const std::optional<std::string>& renamed_relative,
                                                SharedStorage& storage, const FileId& transfer_id,
                                                const FileId& file_id, const Digest& digest, bool remove,
                                                bool no_fingerprint, const LogSink& log,
                                                const LastRanges& last = {});
// One committed file of a group, for publish_received_files.
struct Publication {
  std::filesystem::path final_path;
  std::optional<std::string> renamed_relative;
  FileId file_id{};
  Digest digest{};
  LastRanges last;
};
// publish_received_file for the files of one group (none removed): every completion in one
// transaction, so the group is recorded whole or not at all.
Result<void, std::string> publish_received_files(const std::vector<Publication>& files, SharedStorage& storage,
                                                 const FileId& transfer_id, bool no_fingerprint, const LogSink& log);
bool read_receive_album_task(const std::filesystem::path& settings_file);

// Engine helpers the pipeline relies on.
std::optional<storage::FileFingerprint> file_fingerprint(const struct stat& st);
bool is_media_extension(std::string_view relative_path);
// Where an open directory descriptor lies now (absolute), read back from the system.
std::optional<std::filesystem::path> opened_directory_path(int fd);
// Deletes `path` only when it is a regular ".part" file whose folder lies inside the root.
void remove_part_file(const std::string& root_text, const std::filesystem::path& path, const LogSink& log);

}  // namespace pelvane::core
