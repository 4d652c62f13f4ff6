/*
 * Remembers the paths of send sources between runs, one small JSON file per path, named by the
 * path's hash. save() writes tokens and then prunes; restore() prunes, reads every file back,
 * deletes those that no longer lead to something readable and collects the remaining paths. The
 * worker puts both on a single background thread in the order they were asked for, and queues each
 * completion callback to the application object's thread.
 */
#include "send_source_bookmarks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMetaObject>
#include <QPointer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

#include <pelvane/base/private_directory.hpp>
#include <pelvane/base/thread_name.hpp>

namespace pelvane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTokenBytes = 16384;

struct Token {
  std::string path;
  std::int64_t dev = 0;
  std::int64_t ino = 0;
};

std::string encodeToken(const Token& token) {
  QJsonObject object;
  object.insert(QStringLiteral("path"), QString::fromStdString(token.path));
  object.insert(QStringLiteral("dev"), static_cast<qint64>(token.dev));
  object.insert(QStringLiteral("ino"), static_cast<qint64>(token.ino));
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

bool integral(const QJsonValue& value) {
  // toInteger() gives 0 for a number that is not whole, so 2.5 compares unequal and is refused,
  // while a real 0 passes.
  return value.isDouble() && value.toDouble() == static_cast<double>(value.toInteger());
}

std::optional<Token> decodeToken(const std::string& bytes) {
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const QJsonValue path = object.value(QStringLiteral("path"));
  const QJsonValue dev = object.value(QStringLiteral("dev"));
  const QJsonValue ino = object.value(QStringLiteral("ino"));
  if (!path.isString() || !integral(dev) || !integral(ino)) return std::nullopt;
  Token token{path.toString().toStdString(), dev.toInteger(), ino.toInteger()};
  // save() writes only absolute paths, so a relative one cannot be a valid token.
  if (!token.path.starts_with('/')) return std::nullopt;
  return token;
}

std::optional<std::string> readToken(const fs::path& file) {
  // Non-blocking, so that opening a FIFO with no writer does not hang the thread. The type and
  // size are then checked on the open descriptor, so they describe the file actually read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxTokenBytes)) {
    // The extra byte reveals a file that grew after fstat(): at the 16384 limit a read can return
    // 16385, which is refused.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    if (got >= 0 && static_cast<std::size_t>(got) <= kMaxTokenBytes) {
      bytes.resize(static_cast<std::size_t>(got));
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

// The helper returns an error code, so the negation makes true mean the directory is ready.
bool ensureDirectory(const fs::path& directory) { return !ensure_private_directory(directory); }

}  // namespace

bool writeFileAtomically(const fs::path& path, const std::string& bytes) {
  // The temporary file sits beside the target because rename() replaces atomically only within one
  // filesystem. mkostemp() fills in the X's in this string, so it later holds the real name.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < bytes.size()) {
    // A write may be partial: if 60 of 100 bytes go out, the next round sends the remaining 40.
    const ssize_t got = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ok = false;
    else written += static_cast<std::size_t>(got);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close() stands first in the expression so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Deletes from the oldest file on, for age or for number. With five recent files and keep = 3, the
// first two go and the count then stops at 3.
void pruneDirectory(const fs::path& directory, std::size_t keep, std::int64_t maxAgeSeconds) {
  struct Entry {
    std::string name;
    timespec modified{};
  };
  // Names are collected before anything is deleted, so the directory does not change while it is
  // being read.
  std::vector<Entry> entries;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{std::string(name), {}};
      struct stat st {};
      // Unreadable dates count as the distant past.
      if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.modified = st.st_mtim;
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t cutoff = static_cast<std::int64_t>(now.tv_sec) - maxAgeSeconds;
  std::size_t remaining = entries.size();
  for (const Entry& entry : entries) {
    // A file exactly at the limit stays: with now = 1000 and an age of 100 the cutoff is 900, so
    // 900 is kept and 899 goes.
    const bool old = static_cast<std::int64_t>(entry.modified.tv_sec) < cutoff;
    if (old || remaining > keep) {
      ::unlink((directory / entry.name).c_str());
      --remaining;
    }
  }
}

SendSourceBookmarks::SendSourceBookmarks(std::optional<fs::path> support) : m_support(std::move(support)) {}

// Turns a path of any length into 64 hex digits, which is a valid file name. The same path gives
// the same name, so saving it again overwrites its own file.
std::string SendSourceBookmarks::name(const std::string& path) {
  return QCryptographicHash::hash(QByteArray::fromStdString(path), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::optional<fs::path> SendSourceBookmarks::storeDirectory() const {
  if (!m_support) return std::nullopt;
  if (!ensureDirectory(*m_support)) return std::nullopt;
  const fs::path directory = *m_support / "send-source-bookmarks";
  // An existing entry is fine at this point; the lstat() below then refuses a link or a plain file
  // under that name.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return directory;
}

void SendSourceBookmarks::save(const std::vector<std::string>& paths) {
  const auto directory = storeDirectory();
  if (!directory) return;
  // Paths beyond the first kMaxPaths are not saved.
  const std::size_t count = std::min(paths.size(), kMaxPaths);
  for (std::size_t index = 0; index < count; ++index) {
    const std::string& path = paths[index];
    if (!path.starts_with('/')) continue;
    struct stat st {};
    // A path that resolves to nothing has no bookmark to make.
    if (::stat(path.c_str(), &st) != 0) continue;
    // The path is kept as given, while the two numbers describe what it resolves to, links
    // followed.
    const Token token{path, static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
    writeFileAtomically(*directory / name(path), encodeToken(token));
  }
  // Pruned after writing, so the files just saved count as the newest and older ones give way
  // first.
  pruneDirectory(*directory, kKeep, kMaxAgeSeconds);
}

void SendSourceBookmarks::restore() {
  // A second call does not add the paths twice. If nothing was restored, a later call tries again.
  if (!m_restored.empty()) return;
  const auto directory = storeDirectory();
  if (!directory) return;
  // Pruned before reading, so expired bookmarks are not restored.
  pruneDirectory(*directory, kKeep, kMaxAgeSeconds);
  // The loop below unlinks and rewrites files in this directory, so the listing is finished first.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory->c_str())) {
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view entry = item->d_name;
      if (entry != "." && entry != "..") names.emplace_back(entry);
    }
    ::closedir(dir);
  }
  for (const std::string& entry : names) {
    const fs::path file = *directory / entry;
    const auto bytes = readToken(file);
    // A temporary file left by an interrupted write fails the name check below and is removed as
    // well.
    auto token = bytes ? decodeToken(*bytes) : std::nullopt;
    // A token in another file's name was not written by us.
    if (!token || name(token->path) != entry) {
      ::unlink(file.c_str());
      continue;
    }
    struct stat st {};
    if (::stat(token->path.c_str(), &st) != 0) {
      ::unlink(file.c_str());
      continue;
    }
    // A directory must be searchable as well as readable, or its contents could not be opened.
    const int mode = S_ISDIR(st.st_mode) ? (R_OK | X_OK) : R_OK;
    if (::access(token->path.c_str(), mode) != 0) {
      ::unlink(file.c_str());
      continue;
    }
    m_restored.push_back(token->path);
    // The path decides, not the identity: if the token says inode 10 and the path now leads to
    // inode 12, the path is still restored and the token is updated. The rewrite also gives the
    // file a new date, so its age starts again.
    const bool stale = token->dev != static_cast<std::int64_t>(st.st_dev) ||
                       token->ino != static_cast<std::int64_t>(st.st_ino);
    if (stale) {
      token->dev = static_cast<std::int64_t>(st.st_dev);
      token->ino = static_cast<std::int64_t>(st.st_ino);
      writeFileAtomically(file, encodeToken(*token));
    }
  }
}

SendSourceBookmarkWorker::SendSourceBookmarkWorker(std::optional<fs::path> support, QObject* parent)
    : QObject(parent), m_store(std::make_shared<SendSourceBookmarks>(std::move(support))) {
  // One thread: saves and restores keep their order.
  m_pool.setMaxThreadCount(1);
  // A negative timeout keeps the idle thread from expiring.
  m_pool.setExpiryTimeout(-1);
}

// Blocks until the queued saves and restores have finished. Callbacks still waiting in the event
// queue are then skipped, because their pointer to the worker is null.
SendSourceBookmarkWorker::~SendSourceBookmarkWorker() { m_pool.waitForDone(); }

void SendSourceBookmarkWorker::save(std::vector<std::string> paths, std::function<void()> done) {
  run([paths = std::move(paths)](SendSourceBookmarks& store) { store.save(paths); }, std::move(done));
}

void SendSourceBookmarkWorker::restore(std::function<void()> done) {
  run([](SendSourceBookmarks& store) { store.restore(); }, std::move(done));
}

void SendSourceBookmarkWorker::run(std::function<void(SendSourceBookmarks&)> work, std::function<void()> done) {
  // Tested only inside the queued callback, once the work is done. The work itself uses its own
  // shared reference to the store.
  QPointer<SendSourceBookmarkWorker> self(this);
  m_pool.start([self, store = m_store, work = std::move(work), done = std::move(done)] {
    set_thread_name("pelvane-host-bookmarks");
    work(*store);
    // Posted after the work returns, so done() sees its results in place. Queuing keeps the
    // callback off the pool thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, done] {
          if (self && done) done();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace pelvane::host
