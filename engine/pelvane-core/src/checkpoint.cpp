/*
 * Forces received bytes to disk before the database records them, and reopens a recorded part file
 * at such a point after an interruption. Part files sit in slots shared with the chunk writers and
 * the commit, so a checkpoint locks a slot only to duplicate its descriptors and later to note
 * what was synced; the slow sync runs unlocked. For each item the order is data sync, folder sync
 * if the name is still new, then the database. Resuming goes the other way: it checks the
 * requested offset, cuts the file back to it and builds a PartFile that continues from there.
 */
#include "pelvane/core/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "pelvane/core/codes.hpp"
#include "pelvane/core/kill_point.hpp"
#include "pelvane/core/relative_path.hpp"
#include "part_file_internal.hpp"

namespace pelvane::core {

namespace fs = std::filesystem;
using detail::UniqueFd;

// The duplicate refers to the same open file, so an fsync through it covers bytes written through
// the original handle, and it stays usable if a commit closes that handle meanwhile. The argument
// 3 keeps the new descriptor clear of standard input, output and error.
Result<UniqueFd, FileError> clone_part_handle(const PartFile& part) {
  int fd = ::fcntl(part.handle.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(FileError::from_io("checkpoint_part_file", errno));
  return UniqueFd(fd);
}

// Items are synced and stored one by one, not as a unit. If the third fails, the first two are
// already in the database, yet the caller gets only the error code and no generations.
Result<CheckpointResult, std::string> checkpoint_part(const std::vector<CheckpointItem>& items,
                                                      SharedStorage& storage, const FileId& transfer_id) {
  CheckpointResult result;
  for (const auto& item : items) {
    UniqueFd handle;
    UniqueFd folder;            // only while the part file's name is not yet durable
    std::uint64_t covered = 0;  // every byte written before the sync below
    {
      std::lock_guard lock(item.slot->lock);
      if (!item.slot->file) return fail(std::string(codes::kSessionReceiverCommitted));
      const PartFile& part = *item.slot->file;
      auto cloned = clone_part_handle(part);
      if (!cloned) return fail(file_error_code(cloned.error()));
      handle = std::move(cloned).value();
      // Read under the same lock as the handle, so it claims no more than the sync will cover.
      // With 8 MiB written here and 4 MiB more arriving during the fsync, synced rises to 8 MiB
      // and not 12.
      covered = part.written;
      if (!part.name_synced) {
        folder.reset(::fcntl(part.folder.get(), F_DUPFD_CLOEXEC, 3));
        if (!folder.valid()) return fail(file_error_code(FileError::from_io("checkpoint_part_file", errno)));
      }
    }
    auto started = std::chrono::steady_clock::now();
    if (::fsync(handle.get()) != 0) {
      return fail(file_error_code(FileError::from_io("checkpoint_part_file", errno)));
    }
    // The database must never name a part file that a crash could take away.
    if (folder.valid()) {
      if (int e = detail::sync_part_folder(folder.get()); e != 0) {
        return fail(file_error_code(FileError::from_io("checkpoint_part_file", e)));
      }
    }
    result.sync_time += std::chrono::steady_clock::now() - started;
    {
      std::lock_guard lock(item.slot->lock);
      // A commit may have emptied the slot while it was unlocked, which is no error here. The
      // maximum keeps synced from moving backwards when another sync has already noted a higher
      // end.
      if (item.slot->file) {
        item.slot->file->synced = std::max(item.slot->file->synced, covered);
        if (folder.valid()) item.slot->file->name_synced = true;
      }
    }
    kill_point("checkpoint_synced");
    std::vector<storage::ByteRange> ranges;
    ranges.reserve(item.ranges.size());
    for (const auto& range : item.ranges) ranges.push_back({range.start, range.end});
    std::int64_t now = storage_now_ms();
    // Stored last, so a crash before this call leaves the database behind the disk, never ahead of
    // it; the extra bytes are cut off on resume.
    auto stored = storage.with([&](storage::Repository& repo) {
      return repo.commit_checkpoint(transfer_id, item.file_id, ranges, item.generation, now);
    });
    if (!stored) return fail(std::string(stored.error().code()));
    result.generations[item.file_id] = item.generation;
  }
  return result;
}

Result<PartFile, FileError> open_part_for_resume(const fs::path& root, std::string_view relative_path,
                                                 std::uint64_t size, std::uint64_t offset, bool overwrite,
                                                 std::string_view part_name) {
  // The offset must lie on the chunk grid or equal the size. For a 10 MiB file, 0, 4, 8 and 10 MiB
  // pass, while 5 MiB and 12 MiB are refused.
  if (offset > size || (offset < size && offset % kChunkSize != 0)) {
    return fail(FileError::of(FileError::Kind::ChunkBeyondWritten, size, offset));
  }
  auto valid = validate_relative_path(relative_path);
  if (!valid) return fail(FileError::unsafe(valid.error()));
  auto opened = detail::open_receive_root(root);
  if (!opened) return fail(opened.error());
  auto held = detail::prepare_parent_in(*opened, relative_path);
  if (!held) return fail(held.error());
  if (auto r = check_destination(held->folder.get(), held->name, overwrite); !r) return fail(r.error());
  // Only the recorded part file is ours to cut back: a file under another part name (the
  // hidden or the plain one) may be the user's, or a destination of this very transfer.
  if (!part_name.empty() && !detail::valid_part_name(part_name, held->name)) {
    return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
  }
  struct stat st {};
  // An empty name counts as a missing file. At offset 0 that leads to a new part file, at a higher
  // offset to an error, because the bytes already counted as received are gone.
  int e = part_name.empty() ? ENOENT : detail::lstat_at(held->folder.get(), std::string(part_name), &st);
  if (e != 0) {
    if (offset == 0 && e == ENOENT) {
      return detail::create_part_in(*opened, relative_path, size, overwrite, part_name);
    }
    return fail(FileError::from_io("inspect_part_file", e));
  }
  // A file shorter than the offset cannot hold the recorded prefix. A longer one is accepted,
  // since its tail is cut off below.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < offset) {
    return fail(FileError::of(FileError::Kind::DestinationExists));
  }
  std::string found_name(part_name);
  UniqueFd handle(::openat(held->folder.get(), found_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid()) return fail(FileError::from_io("open_part_file", errno));
  if (::ftruncate(handle.get(), static_cast<off_t>(offset)) != 0 ||
      ::lseek(handle.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(FileError::from_io("truncate_part_to_checkpoint", errno));
  }
  PartFile part;
  part.part_path = held->path.parent_path() / found_name;
  part.destination_path = held->path;
  part.folder = std::move(held->folder);
  part.part_name = found_name;
  part.destination_name = held->name;
  part.size = size;
  part.written = offset;
  // The commit must then read the prefix back to get the whole digest, as this process never
  // hashed it. At offset 0 the file was just emptied, so the default of true holds.
  if (offset > 0) part.written_here = false;
  part.handle = std::move(handle);
  part.overwrite = overwrite;
  return part;
}

// The offset matters only in resume mode. Either way a failure is logged under its own step name
// and comes back as a code.
Result<PartFile, std::string> open_part_task(PartOpenMode mode, std::uint64_t offset, const fs::path& root,
                                             std::string_view relative_path, std::uint64_t size, bool overwrite,
                                             const LogSink& log, std::string_view part_name) {
  auto opened = mode == PartOpenMode::Resume
                    ? open_part_for_resume(root, relative_path, size, offset, overwrite, part_name)
                    : open_new_part(root, relative_path, size, overwrite, part_name);
  if (!opened) {
    return fail(log_receive_file_step(log, mode == PartOpenMode::Resume ? "part_resume" : "part_create",
                                      opened.error()));
  }
  return std::move(opened).value();
}

}  // namespace pelvane::core
