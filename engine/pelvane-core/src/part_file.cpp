/*
 * Receives a file into a part file beside its destination and moves it into place once its
 * contents are proven. open_new_part opens the receive root, walks down to the parent folder by
 * descriptor and creates the part there. write_part_chunk then appends chunks in order, checking
 * each against its digest. The commit order is fixed: sync the data, compare the whole-file
 * digest, rename, sync the folder. The PartSlot functions wrap these steps in a lock and empty the
 * slot at the rename, so later writes are refused.
 */
#include "pelvane/core/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/codes.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/kill_point.hpp"
#include "pelvane/core/relative_path.hpp"
#include "part_file_internal.hpp"
#include "piece_hashing.hpp"

namespace pelvane::core {

using detail::UniqueFd;

namespace {
// A nonzero value is returned as the errno in place of the real write or sync, and stays in force
// until it is set back to 0.
std::atomic<int> g_injected_write_errno{0};
std::atomic<int> g_injected_folder_sync_errno{0};
std::atomic<std::uint64_t> g_created_folder_syncs{0};
}  // namespace

namespace testing {
void inject_write_failure(int sys_errno) { g_injected_write_errno = sys_errno; }
void inject_folder_sync_failure(int sys_errno) { g_injected_folder_sync_errno = sys_errno; }
std::uint64_t created_folder_syncs() { return g_created_folder_syncs.load(); }
}  // namespace testing

namespace detail {

// The counter goes up before the outcome is known, so failed and injected syncs count too.
// sync_part_folder leaves it alone.
int sync_after_folder_created(int parent) {
  g_created_folder_syncs.fetch_add(1);
  if (int injected = g_injected_folder_sync_errno.load(); injected != 0) return injected;
  return ::fsync(parent) == 0 ? 0 : errno;
}

int sync_part_folder(int folder) {
  if (int injected = g_injected_folder_sync_errno.load(); injected != 0) return injected;
  return ::fsync(folder) == 0 ? 0 : errno;
}

// An existing name gives 0 without a sync and without a look at what it is, so the caller must
// inspect the entry itself, as prepare_parent_in does.
int make_folder_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0) return errno == EEXIST ? 0 : errno;
  return sync_after_folder_created(parent);
}

int create_folder_with_parents(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& piece : path) {
    if (piece.empty()) continue;  // the empty name after a trailing separator
    // The parent is the path before this piece is added. For the relative path "a/b" the first
    // parent is ".", which holds the new entry "a".
    std::filesystem::path parent = current.empty() ? std::filesystem::path(".") : current;
    current /= piece;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted here. Refusing a link in the root's
    // own place is left to open_receive_root.
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    if (errno != ENOENT) return errno;
    if (::mkdir(current.c_str(), 0777) != 0) {
      if (errno != EEXIST) return errno;
      continue;  // made meanwhile by someone else, who syncs it
    }
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    if (int e = sync_after_folder_created(folder.get()); e != 0) return e;
  }
  return 0;
}

// pwrite may store fewer bytes than asked, so the loop goes on from what is done. A result of 0
// becomes EIO, as retrying it could loop forever. On an error some bytes may already be in the
// file.
int write_all_at(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  if (int injected = g_injected_write_errno.load(); injected != 0) return injected;
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reaching the end of the file before `length` bytes is an error (EIO), not a short result.
int read_all_at(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// 0 when the name exists, the errno of the failed lstat otherwise.
int lstat_at(int folder, const std::string& name, struct stat* st) {
  return ::fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace detail

Result<detail::OpenedRoot, FileError> detail::open_receive_root(const std::filesystem::path& root_in) {
  // A trailing separator would make the system follow a link in the last place.
  std::filesystem::path root = root_in;
  while (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    const int e = errno;
    struct stat st {};
    // With O_DIRECTORY and O_NOFOLLOW together, a link can fail with ENOTDIR just as a regular
    // file does. The lstat tells the two apart, and the errno is saved first because lstat may
    // overwrite it.
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(FileError::unsafe(UnsafePathReason::Symlink));
    }
    return fail(FileError::from_io("canonicalize_destination_root", e));
  }
  // The path is taken from the open descriptor rather than by resolving `root` again, so it
  // describes the folder that was really opened.
  auto canonical = opened_directory_path(folder.get());
  if (!canonical) return fail(FileError::from_io("canonicalize_destination_root", ENOENT));
  return OpenedRoot{std::move(folder), std::move(*canonical)};
}

Result<HeldDestination, FileError> prepare_parent_directories(const std::filesystem::path& canonical_root,
                                                              std::string_view relative_path) {
  auto root = detail::open_receive_root(canonical_root);
  if (!root) return fail(root.error());
  return detail::prepare_parent_in(*root, relative_path);
}

Result<HeldDestination, FileError> detail::prepare_parent_in(const OpenedRoot& root, std::string_view relative_path) {
  auto components = validate_relative_path(relative_path);
  if (!components) return fail(FileError::unsafe(components.error()));
  if (components->empty()) return fail(FileError::unsafe(UnsafePathReason::Empty));
  // The walk gets its own descriptor, so the caller's root stays open for further files. The 3
  // keeps the duplicate clear of standard input, output and error.
  UniqueFd folder(::fcntl(root.folder.get(), F_DUPFD_CLOEXEC, 3));
  if (!folder.valid()) return fail(FileError::from_io("canonicalize_destination_root", errno));
  std::filesystem::path path = root.canonical;
  // The last component is left out: for "a/b/c.txt" the folders "a" and "b" are made or opened,
  // while "c.txt" is just returned as the name.
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    std::string name((*components)[i]);
    path /= name;
    struct stat st {};
    int e = detail::lstat_at(folder.get(), name, &st);
    if (e == ENOENT) {
      if (int made = detail::make_folder_at(folder.get(), name); made != 0) {
        return fail(FileError::from_io("create_destination_directory", made));
      }
      // Looked up again because make_folder_at also succeeds when someone else created the name
      // meanwhile, and that entry may be a link or a file.
      e = detail::lstat_at(folder.get(), name, &st);
    }
    if (e != 0) return fail(FileError::from_io("inspect_destination_directory", e));
    if (S_ISLNK(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::Symlink));
    if (!S_ISDIR(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
    // O_NOFOLLOW: a folder swapped for a link after the check above is refused, never followed.
    int next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP) return fail(FileError::unsafe(UnsafePathReason::Symlink));
      if (errno == ENOTDIR) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
      return fail(FileError::from_io("canonicalize_destination_directory", errno));
    }
    folder.reset(next);
  }
  std::string last(components->back());
  return HeldDestination{std::move(folder), last, path / last};
}

// `overwrite` applies to regular files alone. A folder or other special entry is refused with
// DestinationExists, and a link with Symlink, whatever the flag says.
Result<void, FileError> check_destination(int folder, const std::string& name, bool overwrite) {
  struct stat st {};
  int e = detail::lstat_at(folder, name, &st);
  if (e == ENOENT) return {};
  if (e != 0) return fail(FileError::from_io("inspect_destination", e));
  if (S_ISLNK(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::Symlink));
  if (S_ISREG(st.st_mode) && overwrite) return {};
  return fail(FileError::of(FileError::Kind::DestinationExists));
}

// Unlike check_destination this has no overwrite case: a regular file under the part name is
// refused as well.
Result<void, FileError> check_part_absent(int folder, const std::string& part_name) {
  struct stat st {};
  int e = detail::lstat_at(folder, part_name, &st);
  if (e == ENOENT) return {};
  if (e != 0) return fail(FileError::from_io("inspect_destination", e));
  if (S_ISLNK(st.st_mode)) return fail(FileError::unsafe(UnsafePathReason::Symlink));
  return fail(FileError::of(FileError::Kind::DestinationExists));
}

// The name is later passed on through c_str(), where a NUL byte would cut it short, and a slash
// would lead out of the held folder.
bool detail::valid_part_name(std::string_view part_name, std::string_view destination_name) {
  return !part_name.empty() && part_name.size() <= kMaxPartNameBytes && part_name != "." && part_name != ".." &&
         part_name.find('/') == std::string_view::npos && part_name.find('\0') == std::string_view::npos &&
         part_name != destination_name;
}

Result<PartFile, FileError> detail::create_part_in(const OpenedRoot& root, std::string_view relative_path,
                                                   std::uint64_t size, bool overwrite,
                                                   std::string_view part_name_in) {
  auto held = prepare_parent_in(root, relative_path);
  if (!held) return fail(held.error());
  std::string part_name(part_name_in);
  if (part_name.empty()) {
    auto hidden = hidden_part_path(held->path);
    if (!hidden) return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
    part_name = hidden->filename().native();
  } else if (!valid_part_name(part_name, held->name)) {
    return fail(FileError::unsafe(UnsafePathReason::InvalidComponent));
  }
  auto part_path = held->path.parent_path() / part_name;
  // These two checks give the caller a precise reason. They do not reserve the name: O_EXCL in the
  // open below does, and a file that appears in between surfaces as a create_part_file error.
  if (auto r = check_destination(held->folder.get(), held->name, overwrite); !r) return fail(r.error());
  if (auto r = check_part_absent(held->folder.get(), part_name); !r) return fail(r.error());
  // Opened for reading too, because duplicate chunks and the final hash are read back through this
  // same handle.
  UniqueFd handle(::openat(held->folder.get(), part_name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!handle.valid()) return fail(FileError::from_io("create_part_file", errno));
  PartFile part;
  // The folder is not synced here, so after a crash the new name may be missing even if data was
  // written.
  part.name_synced = false;
  part.part_path = part_path;
  part.destination_path = held->path;
  part.folder = std::move(held->folder);
  part.part_name = std::move(part_name);
  part.destination_name = held->name;
  part.size = size;
  part.handle = std::move(handle);
  part.overwrite = overwrite;
  return part;
}

Result<PartFile, FileError> open_new_part(const std::filesystem::path& root, std::string_view relative_path,
                                          std::uint64_t size, bool overwrite, std::string_view part_name) {
  // Checked before the root is touched, so that an invalid path does not leave newly made root
  // folders behind.
  auto valid = validate_relative_path(relative_path);
  if (!valid) return fail(FileError::unsafe(valid.error()));
  // The root almost always exists: making it first would stat every folder above it per file.
  auto opened = detail::open_receive_root(root);
  if (!opened) {
    if (int e = detail::create_folder_with_parents(root); e != 0) {
      return fail(FileError::from_io("create_destination_root", e));
    }
    // Opened again with the same rules: if the first attempt failed because of a link in the
    // root's place, creating folders does not help and this call reports the link.
    opened = detail::open_receive_root(root);
    if (!opened) return fail(opened.error());
  }
  return detail::create_part_in(*opened, relative_path, size, overwrite, part_name);
}

// Accepts the next chunk in order, or a repeat of one already written. `written` marks the end of
// the gapless data from offset 0, and the other steps rely on that.
Result<ChunkWriteOutcome, FileError> write_part_chunk(PartFile& part, std::uint64_t offset, ByteView chunk,
                                                      const Digest& digest) {
  using K = FileError::Kind;
  // An empty file takes no chunk at all, since every offset is at or past its size.
  if (offset % kChunkSize != 0 || offset >= part.size) return fail(FileError::of(K::ChunkOffsetOffGrid, offset));
  // Only the last chunk may be short. For a size of two full chunks plus 10 bytes, the chunk at
  // offset 2 * kChunkSize must be exactly 10 bytes long.
  std::uint64_t expected = std::min<std::uint64_t>(part.size - offset, kChunkSize);
  if (chunk.size() != expected) return fail(FileError::of(K::ChunkLengthMismatch, offset, expected, chunk.size()));
  const bool append = offset == part.written;
  const bool last = offset + chunk.size() == part.size;
  // A full piece of a file written here from its start: its value for the whole-file digest
  // is hashed on a helper while the chunk's own digest is checked here, and kept once written.
  bool matches = false;
  const auto check = [&] { matches = blake3(chunk) == digest; };
  std::optional<Blake3PieceValue> piece;
  // The last chunk is left out because finish() takes it directly when the whole-file digest is
  // built.
  if (append && part.written_here && !last) {
    if (!part.written_pieces) part.written_pieces = std::make_shared<detail::PieceHashing>();
    piece = part.written_pieces->hash_beside(chunk, check);
  } else {
    check();
  }
  if (!matches) return fail(FileError::of(K::ChunkDigestMismatch, offset));
  if (append) {
    if (int e = detail::write_all_at(part.handle.get(), chunk.data(), chunk.size(), offset); e != 0) {
      return fail(FileError::from_io("write_part_chunk", e));
    }
    // Start the write-back now, so that the checkpoint's sync finds little left to do. A
    // file system without it only loses the head start. A file in one chunk is synced by its
    // commit right after: there is nothing to overlap.
    if (offset != 0 || chunk.size() != part.size) {
      (void)::sync_file_range(part.handle.get(), static_cast<off_t>(offset), static_cast<off_t>(chunk.size()),
                              SYNC_FILE_RANGE_WRITE);
    }
    // Moved forward only after the whole write succeeded, so a failed chunk can be sent again at
    // the same offset and overwrites what was partly stored. The piece value is kept at the same
    // point, so that a retry does not add it twice.
    part.written += chunk.size();
    if (piece) part.written_pieces->keep(*piece);
    // One chunk is the whole file here, so its digest, already checked above, is the file's
    // digest.
    if (offset == 0 && last) {
      part.written_digest = digest;
    } else if (last && part.written_here && part.written_pieces) {
      part.written_digest = part.written_pieces->finish(chunk);
      part.written_pieces.reset();
    }
    return ChunkWriteOutcome::Appended;
  }
  // A chunk that is not the next one must lie wholly inside the written data. With two chunks
  // written, offset 0 goes on to the comparison, while offset 3 * kChunkSize would leave a gap and
  // is refused.
  if (offset + chunk.size() < offset || offset + chunk.size() > part.written) {
    return fail(FileError::of(K::ChunkBeyondWritten, part.written, offset));
  }
  part.scratch.resize(kChunkSize);
  if (int e = detail::read_all_at(part.handle.get(), part.scratch.data(), chunk.size(), offset); e != 0) {
    return fail(FileError::from_io("read_duplicate_chunk", e));
  }
  // The bytes are compared with what the file holds. Equal data is reported as Duplicate without a
  // write; different data is a conflict and the stored bytes stay.
  if (!std::equal(chunk.begin(), chunk.end(), part.scratch.begin())) {
    return fail(FileError::of(K::DuplicateChunkConflict, offset));
  }
  return ChunkWriteOutcome::Duplicate;
}

// Takes the part by value, so it is used up whether or not the commit succeeds. An error from the
// folder sync comes after the rename, when the file already has its final name.
Result<std::filesystem::path, FileError> commit_part_file(PartFile part, const Digest& expected) {
  auto renamed = rename_part_file(std::move(part), expected);
  if (!renamed) return fail(std::move(renamed).error());
  // The rename must be on disk before the file is reported committed.
  if (::fsync(renamed->folder.get()) != 0) return fail(FileError::from_io("commit_part_file", errno));
  return std::move(renamed->path);
}

Result<RenamedPart, FileError> rename_part_file(PartFile part, const Digest& expected) {
  using K = FileError::Kind;
  if (part.written != part.size) return fail(FileError::of(K::DestinationIncomplete, part.size, part.written));
  // Skipped when sync_part_data has already covered everything written. The data must reach the
  // disk before the rename, or a crash could leave the final name on incomplete contents.
  if (part.synced < part.written && ::fsync(part.handle.get()) != 0) {
    return fail(FileError::from_io("flush_part_file", errno));
  }
  Digest digest{};
  // The digest gathered while writing spares a second read of the file. The length on disk is
  // still compared, and an empty file, which never had a chunk, gets the digest of empty input.
  if (part.written_here && (part.written_digest || part.size == 0)) {
    struct stat st {};
    if (::fstat(part.handle.get(), &st) != 0) return fail(FileError::from_io("read_part_for_final_hash", errno));
    const auto total = static_cast<std::uint64_t>(st.st_size);
    if (total != part.size) return fail(FileError::of(K::DestinationIncomplete, part.size, total));
    digest = part.written_digest ? *part.written_digest : blake3(ByteView{});
  } else {
    // read() moves the file position, unlike the pread and pwrite calls used elsewhere, so the
    // hash must start with an explicit rewind.
    if (::lseek(part.handle.get(), 0, SEEK_SET) < 0) {
      return fail(FileError::from_io("rewind_part_for_final_hash", errno));
    }
    Blake3Hasher hasher;
    std::uint64_t total = 0;
    part.scratch.resize(kChunkSize);
    while (true) {
      ssize_t n = ::read(part.handle.get(), part.scratch.data(), part.scratch.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(FileError::from_io("read_part_for_final_hash", errno));
      if (n == 0) break;
      hasher.update(ByteView(part.scratch.data(), static_cast<std::size_t>(n)));
      total += static_cast<std::uint64_t>(n);
    }
    if (total != part.size) return fail(FileError::of(K::DestinationIncomplete, part.size, total));
    digest = hasher.finalize();
  }
  // Compared before the rename, so a mismatch leaves whatever is at the destination untouched.
  if (digest != expected) return fail(FileError::of(K::FinalDigestMismatch));
  kill_point("commit_synced");
  // The name actually used comes back from the call, and the returned path is built from it rather
  // than from the planned destination.
  auto final_name = detail::persist_part_file(part.folder.get(), part.part_name, part.destination_name,
                                              part.overwrite);
  if (!final_name) return fail(FileError::from_io("commit_part_file", final_name.error()));
  kill_point("commit_renamed");
  // The folder descriptor goes to the caller, who must sync it before reporting the file as
  // committed.
  return RenamedPart{part.destination_path.parent_path() / *final_name, std::move(part.folder)};
}

PartSlot make_part_slot(PartFile part) {
  auto slot = std::make_shared<PartSlotState>();
  slot->file.emplace(std::move(part));
  return slot;
}

// The lock is held through hashing and writing, so chunks of one slot are handled one at a time.
// On success the buffer is handed back with the outcome.
Result<WrittenChunk, std::string> write_received_chunk(Bytes chunk, const PartSlot& slot, std::uint64_t offset,
                                                       const Digest& digest) {
  std::lock_guard lock(slot->lock);
  if (!slot->file) return fail(std::string(codes::kSessionReceiverCommitted));
  auto outcome = write_part_chunk(*slot->file, offset, chunk, digest);
  if (!outcome) return fail(file_error_code(outcome.error()));
  return WrittenChunk{*outcome, std::move(chunk)};
}

// Commits a single file as a rename plus a folder sync. An empty optional means that it landed at
// the planned path; otherwise the value is the path it got.
Result<std::optional<std::filesystem::path>, std::string> commit_received_file(const PartSlot& slot,
                                                                               const Digest& expected,
                                                                               const LogSink& log) {
  auto renamed = rename_received_file(slot, expected, log);
  if (!renamed) return fail(std::move(renamed).error());
  std::vector<detail::UniqueFd> folder;
  folder.push_back(std::move(renamed->renamed.folder));
  if (auto synced = sync_renamed_folders(folder, log); !synced) return fail(std::move(synced).error());
  return std::move(renamed->landed_elsewhere);
}

// Starts writing dirty pages early and ignores the result. `synced` stays as it was, because this
// gives no durability and a real fsync must still follow.
void start_part_writeback(const PartSlot& slot) {
  std::lock_guard lock(slot->lock);
  if (!slot->file || slot->file->written == 0) return;
  (void)::sync_file_range(slot->file->handle.get(), 0, static_cast<off_t>(slot->file->written), SYNC_FILE_RANGE_WRITE);
}

// An emptied slot, or one with nothing new since the last sync, counts as success.
Result<void, std::string> sync_part_data(const PartSlot& slot, const LogSink& log) {
  std::lock_guard lock(slot->lock);
  if (!slot->file || slot->file->synced >= slot->file->written) return {};
  if (::fsync(slot->file->handle.get()) != 0) {
    return fail(log_receive_file_step(log, "commit", FileError::from_io("flush_part_file", errno)));
  }
  // The lock is still held, so `written` cannot have grown during the fsync and the mark covers
  // just what was synced.
  slot->file->synced = slot->file->written;
  return {};
}

Result<RenamedReceivedFile, std::string> rename_received_file(const PartSlot& slot, const Digest& expected,
                                                              const LogSink& log) {
  std::lock_guard lock(slot->lock);
  if (!slot->file) return fail(std::string(codes::kSessionReceiverCommitted));
  PartFile part = std::move(*slot->file);
  // Emptied before the rename is tried, so a failed commit also ends the slot: later writes and
  // commits get kSessionReceiverCommitted.
  slot->file.reset();
  // Copied now because the part is moved away by the next call; it is needed afterwards to see
  // whether the file landed under another name.
  std::filesystem::path planned = part.destination_path;
  auto renamed = rename_part_file(std::move(part), expected);
  if (!renamed) return fail(log_receive_file_step(log, "commit", renamed.error()));
  RenamedReceivedFile out{std::nullopt, std::move(renamed).value()};
  if (out.renamed.path != planned) out.landed_elsewhere = out.renamed.path;
  return out;
}

Result<void, std::string> sync_renamed_folders(const std::vector<detail::UniqueFd>& folders, const LogSink& log) {
  std::set<std::pair<dev_t, ino_t>> synced;
  for (const auto& folder : folders) {
    struct stat st {};
    // Device and inode identify the folder, so three files renamed into one folder cost one fsync
    // even through three descriptors. If fstat fails, the folder is synced anyway rather than
    // skipped.
    if (::fstat(folder.get(), &st) == 0 && !synced.insert({st.st_dev, st.st_ino}).second) continue;
    // The renames must be on disk before their files are reported committed.
    if (::fsync(folder.get()) != 0) {
      return fail(log_receive_file_step(log, "commit", FileError::from_io("commit_part_file", errno)));
    }
  }
  return {};
}

}  // namespace pelvane::core
