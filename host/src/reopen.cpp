/*
 * Decides by a file lock whether this process runs a support folder or hands over to the one that
 * does. In claim(), the winner listens and writes its socket path into the locked file, while a
 * loser polls that file and sends "show" to the path it finds. The lock lives as long as m_lockFd
 * stays open, which is until the destructor for a primary. onConnection() then collects each later
 * launch's request and emits showRequested() once the client has disconnected.
 */
#include "reopen.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <pelvane/base/private_directory.hpp>

namespace pelvane::host {

namespace fs = std::filesystem;

namespace {

constexpr int kConnectMs = 2000;
constexpr int kClientIdleMs = 2000;
constexpr int kPrimaryWaitMs = 10000;
constexpr std::size_t kMaxRecordedPath = 4096;

// Ours, a directory, and closed to everyone else.
bool privateDirectory(const fs::path& path) {
  // lstat() does not follow a link at the path itself. Mode 0700 passes, while 0750 leaves 050
  // under the mask and is refused.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::optional<fs::path> privateRuntimeDirectory() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && privateDirectory(xdg)) {
    return fs::path(xdg);
  }
  return std::nullopt;
}

// Strictly smaller, to leave room for the terminating null: with a 108-byte sun_path, 107 bytes is
// the longest path.
bool fitsSocketAddress(const fs::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

// The socket path the running instance wrote into the lock file; empty while it has none.
QString recordedSocket(int lockFd) {
  char buffer[kMaxRecordedPath];
  const ssize_t got = ::pread(lockFd, buffer, sizeof buffer, 0);
  // An empty file means the holder has recorded nothing yet. A full buffer may hold a truncated
  // path, so it is refused.
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buffer || buffer[0] != '/') return {};
  const std::string_view path(buffer, static_cast<std::size_t>(got));
  if (path.find('\0') != std::string_view::npos) return {};
  return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

void recordSocket(int lockFd, const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  // Emptied first, or a shorter path would keep the tail of the previous one.
  if (::ftruncate(lockFd, 0) != 0) return;
  if (!bytes.isEmpty()) (void)!::pwrite(lockFd, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0);
}

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// True means the bytes were written, not that the other instance acted on them.
bool sendShow(const QString& path) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kConnectMs)) return false;
  socket.write("show", 4);
  const bool sent = socket.waitForBytesWritten(kConnectMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kConnectMs);
  return sent;
}

}  // namespace

ReopenServer::ReopenServer(QObject* parent) : QObject(parent) {
  connect(&m_server, &QLocalServer::newConnection, this, &ReopenServer::onConnection);
}

ReopenServer::~ReopenServer() {
  // Closing removes the socket file, so it must happen before the lock is released; otherwise it
  // could delete the socket of the next holder.
  m_server.close();
  if (m_lockFd >= 0) ::close(m_lockFd);
}

std::optional<QString> ReopenServer::socketPath(const fs::path& support) {
  std::error_code error;
  // Resolves links, so different spellings of one folder give the same digest and the same socket.
  fs::path canonical = fs::weakly_canonical(support, error);
  if (error) canonical = fs::absolute(support, error);
  if (const auto runtime = privateRuntimeDirectory()) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(canonical.string()),
                                                       QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(24);
    // The name is 32 bytes whatever the folder's length; under /run/user/1000 the whole path takes
    // 47.
    const fs::path path = *runtime / ("pelvane-" + digest.toStdString());
    if (fitsSocketAddress(path)) return QFile::decodeName(QByteArray::fromStdString(path.native()));
  }
  const fs::path path = canonical / kSocketFileName;
  if (fitsSocketAddress(path)) return QFile::decodeName(QByteArray::fromStdString(path.native()));
  return std::nullopt;
}

ReopenServer::Role ReopenServer::claim(const fs::path& support) {
  // The check after the loop reads this text to tell failure from success, so nothing may remain
  // from an earlier call.
  m_failure.clear();
  const QString folder = QFile::decodeName(QByteArray::fromStdString(support.native()));
  if (const std::error_code error = ensure_private_directory(support)) {
    m_failure = QStringLiteral("cannot use the data folder %1: %2").arg(folder, errnoText(error.value()));
    return Role::failed;
  }
  const fs::path lock = support / kLockFileName;
  const QString lockName = QFile::decodeName(lock.c_str());
  // Close-on-exec matters here: a child inheriting the descriptor would keep the lock alive after
  // this process ends.
  m_lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_lockFd < 0) {
    m_failure = QStringLiteral("cannot open %1: %2").arg(lockName, errnoText(errno));
    return Role::failed;
  }
  // Whoever holds the lock is (or is becoming) the running instance.
  const QDeadlineTimer deadline(kPrimaryWaitMs);
  while (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      m_failure = QStringLiteral("cannot lock %1: %2").arg(lockName, errnoText(error));
      break;
    }
    const QString recorded = recordedSocket(m_lockFd);
    if (!recorded.isEmpty() && sendShow(recorded)) {
      ::close(m_lockFd);
      m_lockFd = -1;
      return Role::activatedOther;
    }
    // Checked after an attempt, so the holder is tried at least once. A sendShow() under way can
    // overrun the deadline.
    if (deadline.hasExpired()) {
      m_failure = QStringLiteral("another instance runs on the data folder %1 and did not answer").arg(folder);
      break;
    }
    QThread::msleep(50);
  }
  if (!m_failure.isEmpty()) {
    ::close(m_lockFd);
    m_lockFd = -1;
    return Role::failed;
  }
  ::fchmod(m_lockFd, 0600);
  const auto path = socketPath(support);
  if (path) {
    // The lock is held, so a socket file here was left by an instance that is gone, and listen()
    // would fail on it.
    QLocalServer::removeServer(*path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
  }
  if (path && m_server.listen(*path)) {
    recordSocket(m_lockFd, *path);
  } else {
    // Clears a path left by an earlier holder. This process is still primary, since the lock alone
    // decides that.
    recordSocket(m_lockFd, {});
    qWarning("pelvane: no socket for show requests; a second start cannot reach this instance");
  }
  return Role::primary;
}

void ReopenServer::onConnection() {
  // One signal may stand for several waiting connections.
  while (QLocalSocket* socket = m_server.nextPendingConnection()) {
    socket->setReadBufferSize(kMaxRequest);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, &QLocalSocket::abort);
    // Started once and not restarted by data, so it limits the whole connection to two seconds.
    // The abort leads to the disconnected handler, which frees the socket.
    idle->start(kClientIdleMs);
    auto received = std::make_shared<QByteArray>();
    auto finish = [this, socket, received] {
      // Compared only at the end, because "show" may arrive in pieces such as "sh" and "ow".
      if (*received == "show") emit showRequested();
      socket->deleteLater();
    };
    connect(socket, &QLocalSocket::readyRead, socket, [socket, received] {
      const qint64 room = kMaxRequest - received->size();
      if (room > 0) received->append(socket->read(room));
      if (received->size() >= kMaxRequest) {
        received->append('!');  // too long: never a "show"
        socket->abort();
      }
    });
    connect(socket, &QLocalSocket::disconnected, this, finish);
  }
}

}  // namespace pelvane::host
