#pragma once
// Destination preparation of a receive: where each entry goes, what happens when the name
// is taken (identical file skipped; leftover of an unfinished receive renamed around; else
// the conflict policy), conflict-free names, folder creation, free space and publication.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/core/file_error.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/core/shared_storage.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::core {

inline constexpr unsigned kMaxConflictRenames = 10'000;

enum class ConflictPolicy : std::uint8_t { Ask = 0, Rename = 1, Overwrite = 2, Skip = 3 };

// Fully lower-cased relative paths already chosen in this manifest.
using TakenNames = std::set<std::string>;

struct PreparedReceiveEntry {
  std::filesystem::path receive_root;
  std::string relative_destination;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::optional<Digest> expected_digest;
  FileId file_id{};
  std::string display_path;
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

// The receive root as stored in the database (invalid UTF-8 replaced by U+FFFD).
std::string receive_root_text(const std::filesystem::path& root);

Result<PreparedBatch, std::string> prepare_receive_entries(const std::filesystem::path& root, SharedStorage* storage,
                                                           const std::vector<protocol::FileEntry>& batch,
                                                           TakenNames taken, bool publish, bool special,
                                                           ConflictPolicy policy, const LogSink& log);
Result<DestinationDecision, std::string> resolve_destination(const std::filesystem::path& root,
                                                             const std::string& root_text,
                                                             const std::string& relative_path, std::uint64_t size,
                                                             const std::optional<Digest>& expected,
                                                             ConflictPolicy policy, SharedStorage* storage,
                                                             TakenNames& taken);
Result<bool, std::string> clear_leftover_parts(const std::filesystem::path& root, const std::string& root_text,
                                               const std::string& relative_path, SharedStorage& storage,
                                               const LogSink& log);
Result<std::string, std::string> pick_conflict_free_name(const std::filesystem::path& root,
                                                         const std::string& relative_path, TakenNames& taken);
Result<void, std::string> prepare_destination(const std::filesystem::path& root,
                                              const std::vector<std::string>& folders);
Result<std::uint64_t, std::string> check_free_space(const std::filesystem::path& root);
Result<void, std::string> publish_received_file(const std::filesystem::path& final_path,
                                                const std::optional<std::string>& renamed_relative,
                                                SharedStorage& storage, const FileId& transfer_id,
                                                const FileId& file_id, const Digest& digest, bool remove,
                                                bool no_fingerprint, const LogSink& log);
bool read_receive_album_task(const std::filesystem::path& settings_file);

// Engine helpers the pipeline relies on.
std::optional<storage::FileFingerprint> file_fingerprint(const struct stat& st);
bool is_media_extension(std::string_view relative_path);
// Deletes `path` only when it is a regular ".part" file whose folder lies inside the root.
void remove_part_file(const std::string& root_text, const std::filesystem::path& path, const LogSink& log);

}  // namespace pelvane::core
