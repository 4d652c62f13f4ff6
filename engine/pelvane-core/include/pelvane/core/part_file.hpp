#pragma once
// Part files: a file being received is written beside its destination under ".NAME.part",
// chunk by chunk on the 4 MiB grid, each chunk checked against its digest first; the commit
// checks the whole file's digest (hashed as it was written, or read back when this process did
// not write all of it) and renames it into place (replacing, or refusing to replace).
// Everything inside the receive root is reached through held folder descriptors opened
// without following links, so a link swapped in after a check is never followed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/bytes.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/core/detail/unique_fd.hpp"
#include "pelvane/core/file_error.hpp"

namespace pelvane::core {

namespace detail {
class PieceHashing;
}

// A folder inside the receive root, held open, and one name in it.
struct HeldDestination {
  detail::UniqueFd folder;      // the destination's parent folder
  std::string name;             // the destination's final component
  std::filesystem::path path;   // canonical root joined with the relative path
};

struct PartFile {
  std::filesystem::path part_path;
  std::filesystem::path destination_path;
  detail::UniqueFd folder;       // parent folder of both names
  std::string part_name;
  std::string destination_name;
  Bytes scratch;                 // 4 MiB once needed: duplicate read-backs, a resumed file's digest
  std::uint64_t size = 0;
  std::uint64_t written = 0;     // end of the verified prefix
  // This process wrote all of [0, written), so the commit need not read the file back; false
  // for a part file resumed at an offset.
  bool written_here = true;
  // The values of the full pieces written so far, hashed on a helper while each chunk's digest
  // is checked; the whole digest once the last chunk is written (a file written as one chunk:
  // that chunk's verified digest).
  std::shared_ptr<detail::PieceHashing> written_pieces;
  std::optional<Digest> written_digest;
  // [0, synced) was forced to disk by a checkpoint; the commit syncs again only past it.
  std::uint64_t synced = 0;
  // A new part file's name is made durable by the first checkpoint that records it, right
  // after the file's own sync, or by the commit's folder sync when no checkpoint comes.
  bool name_synced = true;
  detail::UniqueFd handle;
  bool overwrite = false;
};

enum class ChunkWriteOutcome : std::uint8_t { Appended = 0, Duplicate = 1 };

// A part file name is one file name in the destination's folder; with its dot, ".part" and a
// "~N" it may exceed the 240 bytes of a received name, never the file system's 255.
inline constexpr std::size_t kMaxPartNameBytes = 255;

// Creates the part file for a new receive (the root and folders on the way too) under
// `part_name`, the name chosen when the entry was prepared (PreparedReceiveEntry::part_path's
// file name); the hidden name ".NAME.part" when empty. A file already there is refused with
// "file.destination_exists", never removed or reused.
Result<PartFile, FileError> open_new_part(const std::filesystem::path& root, std::string_view relative_path,
                                          std::uint64_t size, bool overwrite, std::string_view part_name = {});
// Walks (and creates) the folders of `relative_path` below the canonical root.
Result<HeldDestination, FileError> prepare_parent_directories(const std::filesystem::path& canonical_root,
                                                              std::string_view relative_path);
Result<void, FileError> check_destination(int folder, const std::string& name, bool overwrite);
Result<void, FileError> check_part_absent(int folder, const std::string& part_name);

Result<ChunkWriteOutcome, FileError> write_part_chunk(PartFile& part, std::uint64_t offset, ByteView chunk,
                                                      const Digest& digest);
// Syncs, re-hashes and renames; the handle is closed in every outcome. Returns the final path.
Result<std::filesystem::path, FileError> commit_part_file(PartFile part, const Digest& expected);

// A part file renamed into place whose folder is not synced yet: the rename is durable only
// once the caller has synced `folder` (one sync covers every rename in that folder).
struct RenamedPart {
  std::filesystem::path path;
  detail::UniqueFd folder;
};
// commit_part_file without the folder's sync.
Result<RenamedPart, FileError> rename_part_file(PartFile part, const Digest& expected);

// The lock-guarded part file of one received file, shared by writes, checkpoints and commit.
struct PartSlotState {
  std::mutex lock;
  std::optional<PartFile> file;
};
using PartSlot = std::shared_ptr<PartSlotState>;
PartSlot make_part_slot(PartFile part);

struct WrittenChunk {
  ChunkWriteOutcome outcome;
  Bytes buffer;  // handed back for reuse
};
// Writes one chunk under the slot's lock; "session.receiver_committed" for an empty slot.
Result<WrittenChunk, std::string> write_received_chunk(Bytes chunk, const PartSlot& slot, std::uint64_t offset,
                                                       const Digest& digest);
// Takes the part file out of the slot and commits it; nullopt when it landed at the planned
// destination, the final path when it landed under another name, or a code.
Result<std::optional<std::filesystem::path>, std::string> commit_received_file(const PartSlot& slot,
                                                                               const Digest& expected,
                                                                               const LogSink& log);
// Starts the write-back of everything written to the slot's part file, so that its commit's
// sync, after other files' writes, finds little left to do. Nothing for an empty slot.
void start_part_writeback(const PartSlot& slot);
// Forces everything written to the slot's part file to disk, so that its rename syncs nothing
// more. A group syncs all its files before it renames any: the sync of a new file also writes
// its folder's metadata (its journal commit, or on ext4 without a journal the folder itself),
// and a rename between two syncs would make the next one write it again. Nothing for an empty
// slot.
Result<void, std::string> sync_part_data(const PartSlot& slot, const LogSink& log);
// commit_received_file without the folder's sync (the planned destination or the path it
// landed at, and the folder to sync before the file may be called committed).
struct RenamedReceivedFile {
  std::optional<std::filesystem::path> landed_elsewhere;
  RenamedPart renamed;
};
Result<RenamedReceivedFile, std::string> rename_received_file(const PartSlot& slot, const Digest& expected,
                                                              const LogSink& log);
// Syncs each folder once (a folder held twice is synced once), making every rename in it durable.
Result<void, std::string> sync_renamed_folders(const std::vector<detail::UniqueFd>& folders, const LogSink& log);

namespace testing {
// Makes the next part-file writes fail with `sys_errno` (0 turns it off); for full-disk tests.
void inject_write_failure(int sys_errno);
// Makes the next `count` renames of a commit fail with `sys_errno`; for fallback tests.
void inject_rename_failures(int sys_errno, int count);
// Syncs of a parent folder made after creating a folder in it, since the process started.
std::uint64_t created_folder_syncs();
// Makes those syncs, and the sync of a new part file's folder, fail with `sys_errno` (0 turns
// it off).
void inject_folder_sync_failure(int sys_errno);
}  // namespace testing

}  // namespace pelvane::core
