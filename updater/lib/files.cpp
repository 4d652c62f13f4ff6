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
Fd::Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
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

UpdateResult<std::string> read_up_to(int fd, std::size_t max) {
  std::string out;
  char buffer[16384];
  while (out.size() < max) {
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
  const int listing = ::dup(dir);
  if (listing < 0) return false;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(stream);
  return complete;
}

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

// Empties the folder open at dir; entries are examined without following links.
bool empty_folder(int dir) {
  std::vector<std::string> names;
  if (!list_folder(dir, names)) return false;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child || !empty_folder(child.get())) return false;
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return true;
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
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

UpdateResult<void> remove_tree_if_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io_failure();
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !empty_folder(dir.get())) return io_failure();
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return io_failure();
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure();
  return {};
}

UpdateResult<void> write_new_file(const fs::path& output, ByteView bytes) {
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  fs::path temporary;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = folder / (".tmp" + random_name_part(6));
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return io_failure();
  }
  if (!fd) return io_failure();

  auto written = write_all(fd.get(), bytes);
  int failed_errno = written ? 0 : written.error().sys_errno();
  if (written && ::fsync(fd.get()) != 0) failed_errno = errno;
  if (fd.close() != 0 && failed_errno == 0) failed_errno = errno;
  if (failed_errno == 0 && !move_without_replacing(temporary, output)) failed_errno = errno;
  if (failed_errno != 0) {
    ::unlink(temporary.c_str());
    return fail(UpdateError(UpdateCode::Io, failed_errno));
  }
  return fsync_directory(folder);
}

}  // namespace pelvane::updater
