/*
 * Wraps POSIX file calls so that descriptors close themselves, interrupted reads and writes
 * resume, and failures come back as results. write_new_file builds on write_all to publish a file
 * only once it is complete: temporary file, sync, move, folder sync. remove_tree_if_present hands
 * folders to empty_folder, which works from open descriptors and list_folder instead of ever
 * longer paths. Error codes come from errno, so nothing that may change it can be put between a
 * failing call and the place that reads it.
 */
#include "lib/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace pelvane::updater {

namespace fs = std::filesystem;

Fd::~Fd() {
  if (m_fd >= 0) ::close(m_fd);
}
// The source is left at -1, so just one object closes the descriptor.
Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
// Ownership is given up before the result is known, so the destructor does not close the same
// number again after a failure. Callers that must learn of a late write error use this rather than
// the destructor.
int Fd::close() {
  if (m_fd < 0) return 0;
  return ::close(std::exchange(m_fd, -1));
}
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

// A result of exactly max bytes does not tell whether more follows. Callers that enforce a limit
// therefore pass the limit plus one and treat that length as too long.
UpdateResult<std::string> read_up_to(int fd, std::size_t max) {
  std::string out;
  char buffer[16384];
  while (out.size() < max) {
    // With max at 65537, four full reads of 16384 bytes leave a last request of 1 byte.
    const std::size_t want = std::min(sizeof buffer, max - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure();
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

UpdateResult<std::string> read_file_up_to(const fs::path& path, std::size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return io_failure();
  return read_up_to(fd.get(), max);
}

UpdateResult<void> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  // write() may take only part: if 600 of 1000 bytes go out, the next call starts at offset 600
  // with 400 left.
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return io_failure();
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

bool list_folder(int dir, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is handed over and
  // dir stays open for the caller.
  const int listing = ::dup(dir);
  if (listing < 0) return false;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return false;
  }
  // The copy shares its position with dir, which an earlier listing left at the end.
  ::rewinddir(stream);
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand. On a false result names may hold part of the listing.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(stream);
  return complete;
}

// lstat does not follow links, so a link to a folder is not a folder here.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

UpdateResult<void> fsync_directory(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return io_failure();
  return {};
}

namespace {

// Both numbers are needed, because inode numbers repeat across file systems.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

bool folder_id(int fd, FolderId& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Empties the folder open at top, keeping its entry named last (when given). Entries are
// examined without following links. Walks down one folder at a time and back up through
// "..", checked against the folder it came from, so a deep tree needs no descriptor per level
// and a folder moved away meanwhile stops the walk instead of leading it elsewhere.
bool empty_folder(int top, std::string_view last) {
  struct Level {
    FolderId parent;
    std::string name;  // of the folder below, in parent
  };
  std::vector<Level> levels;
  Fd current(::dup(top));
  if (!current) return false;
  // For top/a/b this enters a, then b, finds b empty, reopens a through "..", removes b, lists a
  // again, removes a the same way and ends at top. Each level adds an entry to levels but no
  // descriptor.
  for (;;) {
    std::vector<std::string> names;
    if (!list_folder(current.get(), names)) return false;
    bool descended = false;
    for (const std::string& name : names) {
      // Applies at the top level only; an entry of the same name deeper down is deleted.
      if (levels.empty() && !last.empty() && name == last) continue;
      struct stat st {};
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that vanished since the listing counts as removed.
        if (errno == ENOENT) continue;
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        Level level{{}, name};
        Fd child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The identity of the current folder is recorded before current is replaced; the check on
        // the way back up compares against it.
        if (!child || !folder_id(current.get(), level.parent)) return false;
        levels.push_back(std::move(level));
        current = std::move(child);
        descended = true;
        // The rest of names is dropped. The folder is listed afresh after the return, when the
        // removed child no longer appears.
        break;
      }
      if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
    }
    if (descended) continue;
    if (levels.empty()) return true;
    Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    FolderId id{};
    if (!parent || !folder_id(parent.get(), id) || !(id == levels.back().parent)) return false;
    if (::unlinkat(parent.get(), levels.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return false;
    }
    levels.pop_back();
    current = std::move(parent);
  }
}

std::string random_name_part(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) byte = static_cast<unsigned char>(::getpid() + out.size());
    // 248 = 4 * 62: drop the top values so every character is equally likely.
    if (byte < 248) out.push_back(kAlphabet[byte % kAlphabet.size()]);
  }
  return out;
}

// Moves from to to unless something is already at to.
bool move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Other errors, EEXIST among them, end here; only a lack of support for the flag leads to the
  // fallback.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

// Flushes the whole file system that holds the folder, whereas fsync_directory flushes just the
// one folder.
UpdateResult<void> sync_file_system(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) return io_failure();
  return {};
}

// The entry named last outlives the first pass, so if that pass fails midway the entry is still
// there. A missing path is success, and a link is removed itself, not its target.
UpdateResult<void> remove_tree_if_present(const fs::path& path, std::string_view last) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io_failure();
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With last, a second pass takes what the first one kept.
    if (!dir || !empty_folder(dir.get(), last) || (!last.empty() && !empty_folder(dir.get(), {}))) {
      return io_failure();
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return io_failure();
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure();
  return {};
}

UpdateResult<void> write_new_file(const fs::path& output, ByteView bytes) {
  // The temporary file shares the output's folder because a rename cannot cross file systems; a
  // bare name such as "a.bin" has no parent, so "." is used.
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  fs::path temporary;
  Fd fd;
  // O_EXCL refuses a name already in use, which earns another random name, up to 16 tries; any
  // other error ends the attempt at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = folder / (".tmp" + random_name_part(6));
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return io_failure();
  }
  if (!fd) return io_failure();

  auto written = write_all(fd.get(), bytes);
  // Keeps the first error, so a later close failure does not hide the cause. The close runs in
  // either case.
  int failed_errno = written ? 0 : written.error().sys_errno();
  if (written && ::fsync(fd.get()) != 0) failed_errno = errno;
  if (fd.close() != 0 && failed_errno == 0) failed_errno = errno;
  // The content is synced and closed before the final name appears, so a crash does not leave that
  // name on a half-written file.
  if (failed_errno == 0 && !move_without_replacing(temporary, output)) failed_errno = errno;
  if (failed_errno != 0) {
    ::unlink(temporary.c_str());
    return fail(UpdateError(UpdateCode::Io, failed_errno));
  }
  // Makes the new name durable. If this fails the error is returned although output is already in
  // place, so a retry would find the name taken.
  return fsync_directory(folder);
}

}  // namespace pelvane::updater
