/*
 * Writes a small owner-only file so that its final name never shows partial content. The bytes go
 * to a randomly named temporary file in the target's directory, are flushed and closed, and only
 * then is the file renamed into place. The replace flag picks both the error labels and the kind
 * of rename: overwriting for the trust file, exclusive for the identity file. Until the rename
 * succeeds, TempFile deletes the temporary file on every return path.
 */
#include "pelvane/identity/private_file.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace pelvane::identity {

namespace {

struct Labels {
  std::string_view create;
  std::string_view write;
  std::string_view commit;
};

constexpr Labels kIdentityLabels{labels::create_identity_temp, labels::write_identity,
                                 labels::commit_identity};
constexpr Labels kTrustLabels{labels::create_trust_temp, labels::write_trust, labels::commit_trust};

constexpr int kMaxTempNames = 65536;

IdentityError storage(std::string_view label, int error_number) {
  return IdentityError::storage_errno(label, error_number);
}

// Ensures the directory exists; a new one becomes owner-only. An existing one keeps its mode.
Result<void, IdentityError> ensure_directory(const std::filesystem::path& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(storage(labels::create_identity_directory, ENOTDIR));
    return {};
  }
  std::error_code ec;
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return fail(IdentityError::storage(labels::create_identity_directory, ec));
  // created is false when another process made the directory after the stat; its mode is then left
  // alone.
  if (created && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(storage(labels::restrict_identity_directory, errno));
  }
  return {};
}

// Six random characters from A-Z, a-z, 0-9 (the slight bias of 256 % 62 does not matter for
// a temporary name; exclusive creation is what guarantees uniqueness).
std::optional<std::string> random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
  std::string out;
  // A byte of 200 gives 200 % 62 = 14, the letter O.
  for (unsigned char byte : random) out += alphabet[byte % 62];
  return out;
}

// Handles short writes: if 60 of 100 bytes are taken, the next call starts at offset 60 with 40
// left. On false, errno still holds the cause for the caller.
bool write_all(int fd, ByteView content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Removes the temporary file unless it was committed.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  ~TempFile() {
    close();
    if (!m_committed) ::unlink(m_path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return m_fd; }
  const std::filesystem::path& path() const { return m_path; }
  // Resetting m_fd makes a second call harmless. Without it the destructor would close the number
  // again, which by then may belong to another file.
  int close() {
    int rc = 0;
    if (m_fd >= 0) rc = ::close(m_fd);
    m_fd = -1;
    return rc;
  }
  void committed() { m_committed = true; }

 private:
  std::filesystem::path m_path;
  int m_fd;
  bool m_committed = false;
};

// Renames without ever replacing an existing target.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these errors mean that exclusive rename is unsupported. Others, such as EEXIST for a
  // taken target, go straight back to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // The file system has no exclusive rename: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Result<void, IdentityError> write_private_file(const std::filesystem::path& path, ByteView content,
                                               bool replace) {
  const Labels& names = replace ? kTrustLabels : kIdentityLabels;
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    auto ensured = ensure_directory(dir);
    if (!ensured) return ensured;
  }

  // TempFile can be neither copied nor moved, so the optional lets the loop construct it in place
  // and keep it afterwards.
  std::optional<TempFile> temp;
  for (int attempt = 0; attempt < kMaxTempNames && !temp; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return fail(storage(names.create, EIO));
    std::filesystem::path candidate = dir / (".tmp" + *suffix);
    // O_EXCL makes a taken name fail with EEXIST, which leads to another try with a new suffix.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.emplace(std::move(candidate), fd);
    } else if (errno != EEXIST) {
      return fail(storage(names.create, errno));
    }
  }
  if (!temp) return fail(storage(names.create, EEXIST));

  // The umask may have removed bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(temp->fd(), 0600) != 0) return fail(storage(labels::restrict_private_file, errno));
  // Flushing before the rename keeps the final name from pointing at data that a crash could lose.
  if (!write_all(temp->fd(), content) || ::fsync(temp->fd()) != 0 || temp->close() != 0) {
    return fail(storage(names.write, errno));
  }

  if (replace) {
    if (::rename(temp->path().c_str(), path.c_str()) != 0) return fail(storage(names.commit, errno));
  } else if (int error = rename_no_replace(temp->path(), path); error != 0) {
    return fail(storage(names.commit, error));
  }
  temp->committed();

  // Flushing the directory makes the new name itself durable. An error from here on is reported
  // although the file is already in place.
  if (!dir.empty()) {
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(storage(labels::sync_identity_directory, errno));
    int rc = ::fsync(dir_fd);
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(dir_fd);
    if (rc != 0) return fail(storage(labels::sync_identity_directory, error));
  }
  return {};
}

}  // namespace pelvane::identity
