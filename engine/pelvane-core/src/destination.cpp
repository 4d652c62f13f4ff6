/*
 * Decides where each incoming file will land, prepares the folders for it and records the file
 * once it has arrived. Preparing a batch settles each file's destination first and its part name
 * second, with one set of lower-cased names passed through all steps so that no two entries are
 * given the same new name. An existing file is compared by stored fingerprint where possible and
 * by reading it otherwise. Publishing stores fingerprints of that same kind.
 */
#include "pelvane/core/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include "pelvane/core/codes.hpp"
#include "pelvane/core/kill_point.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/core/source_reader.hpp"
#include "part_file_internal.hpp"

namespace pelvane::core {

namespace fs = std::filesystem;
using detail::UniqueFd;

std::int64_t storage_now_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

namespace {

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "docs/a.txt" gives "a.txt", and a path ending in a slash gives nothing.
std::optional<std::string> final_component(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// True when the canonical `folder` is the root or a folder below it.
bool lies_inside_root(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return false;
  // Compares whole path components, not characters: with the root "/data/in", "/data/in/a" lies
  // inside and "/data/inbox" does not.
  return std::mismatch(canonical_root.begin(), canonical_root.end(), folder.begin(), folder.end()).first ==
         canonical_root.end();
}

// True when the folder holding `path` resolves to the root or a folder below it.
bool folder_inside_root(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path folder = fs::canonical(path.parent_path(), ec);
  return !ec && lies_inside_root(root, folder);
}

// Both the hidden and the older plain name count, because either may belong to a transfer that is
// still unfinished.
bool either_part_exists(const fs::path& destination) {
  auto hidden = hidden_part_path(destination);
  auto plain = part_path(destination);
  return (hidden && exists_nofollow(*hidden)) || (plain && exists_nofollow(*plain));
}

}  // namespace

// A path without a locator text becomes an empty string instead of an error.
std::string stored_path_text(const fs::path& path) {
  auto text = source_locator_text(ManifestSource::path(path.native()));
  return text ? *text : std::string();
}

std::string receive_root_text(const fs::path& root) { return stored_path_text(root); }

// Identifies one state of a file without reading its content. The key includes the inode's change
// time, so an edit that afterwards restores the old modification time still gives a different
// fingerprint. Anything but a regular file, or a time before the epoch, has none.
std::optional<storage::FileFingerprint> file_fingerprint(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Keeps the nanosecond sum within 64 signed bits. With tv_nsec at 0 the last accepted second is
  // 9,223,372,036; with tv_nsec at 900,000,000 it is 9,223,372,035.
  if (st.st_mtim.tv_sec > (kMax - st.st_mtim.tv_nsec) / 1'000'000'000) return std::nullopt;
  storage::FileFingerprint fingerprint;
  fingerprint.final_mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fingerprint.size = static_cast<std::uint64_t>(st.st_size);
  Bytes key;
  for (std::uint64_t value : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                              static_cast<std::uint64_t>(st.st_ctim.tv_nsec)}) {
    // Writes the highest byte first whatever the processor's own order, eight bytes per value and
    // 32 in total. The value 258 ends in the bytes 1 and 2. Keys already stored match only while
    // this layout and the order of the four values stay as they are.
    for (int i = 7; i >= 0; --i) key.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  fingerprint.final_file_key = std::move(key);
  return fingerprint;
}

// Only the text after the last dot of the last component counts, with ASCII letters lowered:
// "trip/Photo.JPG" is media, "a.jpg/readme" and "photo.jpg.zip" are not.
bool is_media_extension(std::string_view relative_path) {
  std::size_t slash = relative_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character (".jpg") has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  if (ext.size() > 15) return false;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kMedia[] = {"jpg", "png", "gif", "bmp", "tif", "dng", "mp4", "mov",
                                                "m4v", "3gp", "jpeg", "webp", "heic", "heif", "avif", "tiff"};
  return std::find(std::begin(kMedia), std::end(kMedia), ext) != std::end(kMedia);
}

// Asks the kernel where the opened folder really is, with links already resolved. Without a
// readable /proc there is no answer, and remove_part_file then deletes nothing.
std::optional<fs::path> opened_directory_path(int fd) {
  std::error_code ec;
  fs::path actual = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !actual.is_absolute()) return std::nullopt;
  return actual;
}

// Deletes a part file only if its name ends in ".part", its folder lies inside the root and it is
// a regular file. A path that fails one of these tests is left alone silently; only a failed
// unlink is logged.
void remove_part_file(const std::string& root_text, const fs::path& path, const LogSink& log) {
  if (path.extension() != ".part" || !path.has_parent_path()) return;
  // Checked and unlinked relative to the opened folder, whose place is read back from the
  // descriptor: a folder swapped for a symbolic link after the check cannot redirect the unlink.
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  const std::string name = path.filename().string();
  const auto actual = opened_directory_path(folder);
  struct stat st {};
  if (actual && lies_inside_root(fs::path(root_text), *actual) &&
      ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      ::unlinkat(folder, name.c_str(), 0) != 0) {
    log.log("HISTORY part_file_remove_failed");
  }
  ::close(folder);
}

// The database is asked only when a part file is really there, so the usual case costs two lstat
// calls and no storage lock. True means the name belongs to other stored work and this transfer
// has to choose another.
Result<bool, std::string> leftover_in_use(const fs::path& root, const std::string& root_text,
                                          const std::string& relative_path, SharedStorage& storage) {
  if (!either_part_exists(root / relative_path)) return false;
  auto in_use = storage.with([&](storage::Repository& repo) { return repo.destination_in_use(root_text, relative_path); });
  if (!in_use) return fail(std::string(in_use.error().code()));
  return *in_use;
}

namespace {
// Keeps a fixed-size start of the digest instead of the name, so memory per name does not grow
// with path length. Should two names ever share a key, a free name merely looks taken and the next
// number is tried.
TakenNames::Key taken_key(std::string_view lowered) {
  const Digest digest = blake3(ByteView(reinterpret_cast<const std::uint8_t*>(lowered.data()), lowered.size()));
  TakenNames::Key key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}
}  // namespace

// The flag is false when the name was already in the set. Callers must pass lower-cased text, or
// names differing only in case would not meet.
std::pair<TakenNames::Key, bool> TakenNames::insert(std::string_view lowered) {
  const Key key = taken_key(lowered);
  return {key, m_keys.insert(key).second};
}

bool TakenNames::contains(std::string_view lowered) const { return m_keys.contains(taken_key(lowered)); }

// Starts at 1 because callers come here when the name itself cannot be used. A candidate must be
// free in this transfer, on disk, and of part files left beside it. The winner joins the set
// before returning, so a later entry cannot be given it too.
Result<std::string, std::string> pick_conflict_free_name(const fs::path& root, const std::string& relative_path,
                                                         TakenNames& taken) {
  auto name = final_component(relative_path);
  if (!name) return fail(std::string(codes::kFileUnsafePath));
  // "docs/a.txt" gives "docs", without the slash. The size test matters for a bare name, where the
  // unsigned subtraction would wrap below zero.
  std::string parent = relative_path.size() > name->size()
                           ? relative_path.substr(0, relative_path.size() - name->size() - 1)
                           : std::string();
  for (unsigned n = 1; n <= kMaxConflictRenames; ++n) {
    std::string candidate_name = detail::numbered_name(*name, n);
    if (candidate_name.empty()) return fail(std::string(codes::kFileUnsafePath));
    std::string candidate = parent.empty() ? candidate_name : parent + "/" + candidate_name;
    // The numbered name is a new path, so it must pass the same rules as a received one before the
    // disk is consulted.
    if (!validate_relative_path(candidate)) return fail(std::string(codes::kFileUnsafePath));
    std::string lowered = lower_case_full(candidate);
    // Compared in lower case, so "A.txt" and "a.txt" count as one name even where the file system
    // would keep them apart.
    if (!taken.empty() && taken.contains(lowered)) continue;
    fs::path full = root / candidate;
    if (exists_nofollow(full)) continue;  // a dangling link is not a free name
    if (either_part_exists(full)) continue;
    taken.insert(lowered);
    return candidate;
  }
  return fail(std::string(codes::kFileRenameExhausted));
}

// For "docs/a.txt" it tries "docs/.a.txt.part", then "docs/.a.txt~1.part", "docs/.a.txt~2.part"
// and so on. It only reserves the name in the set and creates no file, so another process can
// still take it before the part file is opened.
Result<fs::path, std::string> pick_part_path(const fs::path& root, const std::string& relative_destination,
                                             TakenNames& taken) {
  auto name = final_component(relative_destination);
  if (!name) return fail(std::string(codes::kFileUnsafePath));
  // Keeps the trailing slash, "docs/" for "docs/a.txt", so the part name is appended directly; a
  // bare name leaves it empty.
  std::string parent = relative_destination.substr(0, relative_destination.size() - name->size());
  for (unsigned n = 0; n <= kMaxConflictRenames; ++n) {
    std::string part_name = "." + *name + (n == 0 ? std::string() : "~" + std::to_string(n)) + ".part";
    // A name of 240 bytes makes 246 with the dot and ".part", which leaves 9 bytes for "~N".
    if (part_name.size() > kMaxPartNameBytes) return fail(std::string(codes::kFileUnsafePath));
    std::string lowered = lower_case_full(parent + part_name);
    if (taken.contains(lowered)) continue;  // a destination of this transfer, or another entry's part
    fs::path candidate = root / (parent + part_name);
    if (exists_nofollow(candidate)) continue;  // not ours: left alone
    taken.insert(lowered);
    return candidate;
  }
  return fail(std::string(codes::kFileRenameExhausted));
}

// A file already holding the expected content is skipped whatever the policy, even Overwrite; the
// policy is consulted only for differing or unchecked files. Without a digest or a storage pointer
// no comparison takes place.
Result<DestinationDecision, std::string> resolve_destination(const fs::path& root, const std::string& root_text,
                                                             const std::string& relative_path, std::uint64_t size,
                                                             const std::optional<Digest>& expected,
                                                             ConflictPolicy policy, SharedStorage* storage,
                                                             TakenNames& taken) {
  using Action = DestinationDecision::Action;
  fs::path destination = root / relative_path;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) return DestinationDecision{relative_path, Action::Write, 0};
  bool identical = false;
  bool unreadable = false;
  if (expected && storage) {
    // A file reached through a link that leaves the root is never read for a peer: it counts
    // as different, and writing there is refused later.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size &&
        folder_inside_root(root, destination)) {
      std::optional<bool> decided;
      if (auto fingerprint = file_fingerprint(st)) {
        auto stored = storage->with([&](storage::Repository& repo) {
          return repo.find_received_duplicate(root_text, relative_path, *fingerprint);
        });
        // A stored digest decides in both directions without opening the file. A storage error or
        // a missing record leaves this undecided and falls through to hashing, so it costs time
        // but not the answer.
        if (stored && stored->has_value()) decided = (**stored == *expected);
      }
      if (!decided) {
        auto hashed = [&]() -> Result<Digest, FileError> {
          auto reader = open_path_reader(destination);
          if (!reader) return fail(reader.error());
          if (auto read = read_source_to_end(*reader); !read) return fail(read.error());
          // The digest is taken only after the whole file was read, and this call also fails if
          // the file changed meanwhile.
          return finish_source_reader(std::move(reader).value());
        }();
        if (hashed) {
          decided = (*hashed == *expected);
        } else {
          std::string code = file_error_code(hashed.error());
          // Only a file we may not read is treated as different and left to the policy. Other
          // failures, such as a change during the read, end the decision with their code.
          if (code != codes::kFilePermissionDenied) return fail(std::move(code));
          unreadable = true;
          decided = false;
        }
      }
      identical = *decided;
    }
  }
  if (identical) return DestinationDecision{relative_path, Action::Skip, 0};
  switch (policy) {
    case ConflictPolicy::Rename: {
      auto renamed = pick_conflict_free_name(root, relative_path, taken);
      if (!renamed) return fail(renamed.error());
      return DestinationDecision{*renamed, Action::Write, 0};
    }
    case ConflictPolicy::Overwrite: return DestinationDecision{relative_path, Action::Overwrite, 0};
    case ConflictPolicy::Skip: return DestinationDecision{relative_path, Action::Skip, 0};
    case ConflictPolicy::Ask: break;
  }
  // The last value tells the one who answers why there is a question: 1 when the existing file
  // could not be read for comparison, 0 otherwise.
  return DestinationDecision{relative_path, Action::Ask, unreadable ? 1u : 0u};
}

// Plans a batch without creating anything on disk. The first invalid entry or failed lookup fails
// the whole batch, and no partial plan is returned. The name set comes in by value and goes back
// grown in the result, so names chosen here can be carried into the next batch.
Result<PreparedBatch, std::string> prepare_receive_entries(const fs::path& root, SharedStorage* storage,
                                                           std::vector<protocol::FileEntry> batch,
                                                           TakenNames taken, bool publish, bool special,
                                                           ConflictPolicy policy) {
  std::string root_text = receive_root_text(root);
  PreparedBatch out;
  // A part file never takes the name of an entry of this transfer (the caller adds those of
  // the other batches).
  for (const auto& entry : batch) taken.insert(lower_case_full(entry.relative_path));
  for (auto& entry : batch) {
    // This length and the digest's below are checked before the bytes are copied into fixed-size
    // arrays.
    if (entry.file_id.size() != 16) return fail(std::string(codes::kManifestInvalidFileId));
    if (entry.type == protocol::EntryType::directory) {
      // A folder carries no content, so a size or a hash contradicts its type. Folders are only
      // collected here and get neither a conflict check nor a part name.
      if (entry.size != 0 || entry.content_hash) return fail(std::string(codes::kManifestInvalidDirectory));
      out.folders.push_back(std::move(entry.relative_path));
      continue;
    }
    if (entry.type != protocol::EntryType::file) return fail(std::string(codes::kManifestInvalidEntryType));
    std::optional<Digest> digest;
    if (entry.content_hash) {
      if (entry.content_hash->size() != 32) return fail(std::string(codes::kProtocolInvalidDigest));
      digest.emplace();
      std::copy(entry.content_hash->begin(), entry.content_hash->end(), digest->begin());
    }
    PreparedReceiveEntry prepared;
    prepared.receive_root = root;
    prepared.size = entry.size;
    prepared.modified_ms = entry.modified_time_ms;
    prepared.expected_digest = digest;
    std::copy(entry.file_id.begin(), entry.file_id.end(), prepared.file_id.begin());
    auto name = final_component(entry.relative_path);
    prepared.display_path = name ? *name : entry.relative_path;

    bool held_by_other = false;
    if (storage) {
      auto in_use = leftover_in_use(root, root_text, entry.relative_path, *storage);
      if (!in_use) return fail(in_use.error());
      held_by_other = *in_use;
    }
    // Another stored transfer still claims this destination, so the file gets a new name under
    // every policy, Overwrite and Skip included.
    if (held_by_other) {
      auto renamed = pick_conflict_free_name(root, entry.relative_path, taken);
      if (!renamed) return fail(renamed.error());
      prepared.relative_destination = *renamed;
    } else {
      // Published media always takes the rename path. Passing no storage also switches off the
      // comparison, so a second identical "a.jpg" is kept under a new name instead of being
      // skipped. The special flag switches off only the comparison and keeps the caller's policy.
      bool media_rule = publish && is_media_extension(entry.relative_path);
      ConflictPolicy effective = media_rule ? ConflictPolicy::Rename : policy;
      SharedStorage* check = (!special && !media_rule) ? storage : nullptr;
      auto decision = resolve_destination(root, root_text, entry.relative_path, entry.size, digest, effective,
                                          check, taken);
      if (!decision) return fail(decision.error());
      prepared.relative_destination = decision->relative_path == entry.relative_path
                                          ? std::move(entry.relative_path)
                                          : std::move(decision->relative_path);
      using Action = DestinationDecision::Action;
      prepared.overwrite = decision->action == Action::Overwrite;
      prepared.skip = decision->action == Action::Skip;
      if (decision->action == Action::Ask) {
        // The entry keeps its original path while the question is open, and neither overwrite nor
        // skip is set.
        prepared.conflict = 1;
        prepared.conflict_kind = decision->conflict_kind;
      }
    }
    // Chosen after the destination, because the part name derives from it. Skipped and undecided
    // entries get one too.
    auto part = pick_part_path(root, prepared.relative_destination, taken);
    if (!part) return fail(part.error());
    prepared.part_path = std::move(part).value();
    out.entries.push_back(std::move(prepared));
  }
  out.taken = std::move(taken);
  return out;
}

// Walks every folder path from the held root one component at a time, each opened relative to the
// one before and without following links. A folder that already exists is accepted. Those made
// before a failure stay.
Result<void, std::string> prepare_destination(const fs::path& root, const std::vector<std::string>& folders) {
  if (detail::create_folder_with_parents(root) != 0) return fail(std::string(codes::kFileCreateDestination));
  auto opened = detail::open_receive_root(root);
  if (!opened) {
    return fail(std::string(opened.error().kind == FileError::Kind::UnsafePath ? codes::kFileUnsafePath
                                                                                : codes::kFileCanonicalizeDestination));
  }
  std::vector<std::string> sorted = folders;
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  // Orders by the number of slashes, so "a" comes before "a/b" and "a/b" before "a/b/c"; folders
  // of equal depth keep the order they were given in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  for (const auto& folder_path : sorted) {
    // Checked before any component reaches the file system, since a ".." would lead the walk out
    // of the root.
    auto components = validate_relative_path(folder_path);
    if (!components) return fail(std::string(codes::kFileUnsafePath));
    // Each path needs its own duplicate of the root descriptor, because the walk replaces it with
    // the next folder at every step.
    UniqueFd folder(::fcntl(opened->folder.get(), F_DUPFD_CLOEXEC, 3));
    if (!folder.valid()) return fail(std::string(codes::kFileCanonicalizeDestination));
    for (std::string_view piece : *components) {
      std::string name(piece);
      struct stat st {};
      int e = detail::lstat_at(folder.get(), name, &st);
      if (e == ENOENT) {
        if (detail::make_folder_at(folder.get(), name) != 0) return fail(std::string(codes::kFileCreateDirectory));
        // Looks again after creating, so the type test below judges what is really there now.
        e = detail::lstat_at(folder.get(), name, &st);
      }
      if (e != 0) return fail(std::string(codes::kFileDestinationMetadata));
      if (!S_ISDIR(st.st_mode)) return fail(std::string(codes::kFileDestinationConflict));
      // The lstat result may be out of date by now. A link or file put there in between makes this
      // open fail with ELOOP or ENOTDIR, reported as the same conflict.
      int next = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        return fail(std::string(errno == ELOOP || errno == ENOTDIR ? codes::kFileDestinationConflict
                                                                   : codes::kFileCanonicalizeDestination));
      }
      folder.reset(next);
    }
  }
  return {};
}

// The root is created first because statvfs needs an existing path, and a root that is itself a
// link is refused. The result counts the blocks open to ordinary users, not those reserved for the
// superuser: 1,000 blocks of 4,096 bytes give 4,096,000.
Result<std::uint64_t, std::string> check_free_space(const fs::path& root) {
  if (detail::create_folder_with_parents(root) != 0) return fail(std::string(codes::kFileDestinationUnavailable));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(codes::kFileDestinationUnavailable));
  }
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0) return fail(std::string(codes::kFileDestinationUnavailable));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Result<void, std::string> publish_received_file(const fs::path& final_path,
                                                const std::optional<std::string>& renamed_relative,
                                                SharedStorage& storage, const FileId& transfer_id,
                                                const FileId& file_id, const Digest& digest, bool remove,
                                                bool no_fingerprint, const LogSink& log,
                                                const LastRanges& last) {
  // A file that goes away keeps no fingerprint.
  auto published = publish_received_files({Publication{final_path, renamed_relative, file_id, digest, last}},
                                          storage, transfer_id, no_fingerprint || remove, log);
  // Removal comes only after the record was stored, so a failed record leaves the file in place.
  // If the unlink fails instead, the caller gets an error although the database already holds the
  // file as complete.
  if (!published || !remove) return published;
  if (::unlink(final_path.c_str()) != 0) {
    // Saved at once, because building the log text may change errno.
    int e = errno;
    log.log_throttled("RECV publish_remove_failed",
                      "RECV publish_remove_failed code=file.remove_failed kind=" +
                          std::string(io_error_kind_name(io_error_kind(e))) + " errno=" + std::to_string(e));
    return fail(std::string(codes::kFileRemoveFailed));
  }
  return {};
}

// Renames are recorded first, one storage call each; then a single call completes all files
// together. A failed rename therefore stops the group before any of its files is marked complete.
Result<void, std::string> publish_received_files(const std::vector<Publication>& files, SharedStorage& storage,
                                                 const FileId& transfer_id, bool no_fingerprint, const LogSink& log) {
  auto record_failure = [&](std::string_view step, std::string_view code) {
    log.log_throttled("RECV publish_record " + std::string(step) + " " + std::string(code),
                      "RECV publish_record_failed step=" + std::string(step) + " code=" + std::string(code));
    return std::string(code);
  };
  std::vector<std::pair<FileId, storage::ReceivedCompletion>> completions;
  completions.reserve(files.size());
  for (const auto& file : files) {
    if (file.renamed_relative) {
      auto renamed = storage.with([&](storage::Repository& repo) {
        return repo.rename_transfer_file(transfer_id, file.file_id, *file.renamed_relative);
      });
      if (!renamed) return fail(record_failure("relative_path", renamed.error().code()));
    }
    storage::ReceivedCompletion completion;
    completion.actual_hash = file.digest;
    if (!no_fingerprint) {
      struct stat st {};
      // A failed lstat or unusable times leave the fingerprint empty without stopping the
      // completion. The cost comes later, when a duplicate check has to read the file.
      if (::lstat(file.final_path.c_str(), &st) == 0) completion.fingerprint = file_fingerprint(st);
    }
    completion.last_ranges = file.last.ranges;
    completion.generation = file.last.generation;
    completion.now = storage_now_ms();
    completions.emplace_back(file.file_id, std::move(completion));
  }
  kill_point("complete_file");
  auto state = storage.with([&](storage::Repository& repo) { return repo.complete_received_files(transfer_id, completions); });
  if (!state) return fail(record_failure("file_state", state.error().code()));
  return {};
}

// Only a file of exactly the five bytes "false" turns the setting off; a missing or unreadable one
// leaves it on. The sixth buffer byte exposes longer content: "false" followed by a newline reads
// as six bytes and counts as on.
bool read_receive_album_task(const fs::path& settings_file) {
  std::ifstream in(settings_file, std::ios::binary);
  if (!in) return true;
  char buffer[6] = {};
  in.read(buffer, sizeof buffer);
  if (in.bad()) return true;
  return !(in.gcount() == 5 && std::string_view(buffer, 5) == "false");
}

}  // namespace pelvane::core
