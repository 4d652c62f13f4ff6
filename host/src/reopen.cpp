#include "reopen.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cstdlib>

namespace pelvane::host {

namespace fs = std::filesystem;

namespace {

constexpr int kConnectMs = 2000;
constexpr int kClientIdleMs = 2000;
constexpr int kPrimaryWaitMs = 10000;

// Ours, a directory, and closed to everyone else.
bool privateDirectory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::optional<fs::path> runtimeDirectory() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && privateDirectory(xdg)) {
    return fs::path(xdg);
  }
  const fs::path fallback = fs::path("/tmp") / ("pelvane-runtime-" + std::to_string(::getuid()));
  ::mkdir(fallback.c_str(), 0700);
  if (privateDirectory(fallback)) return fallback;
  return std::nullopt;
}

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
  m_server.close();
  if (m_lockFd >= 0) ::close(m_lockFd);
}

std::optional<QString> ReopenServer::socketPath(const fs::path& support) {
  const auto runtime = runtimeDirectory();
  if (!runtime) return std::nullopt;
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(support, error);
  if (error) canonical = support;
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(canonical.string()),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(24);
  return QString::fromStdString((*runtime / ("pelvane-" + digest.toStdString())).string());
}

ReopenServer::Role ReopenServer::claim(const fs::path& support) {
  const auto path = socketPath(support);
  if (!path) return Role::failed;
  const QByteArray lock = (*path + QStringLiteral(".lock")).toLocal8Bit();
  m_lockFd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_lockFd < 0) return Role::failed;
  // Whoever holds the lock is (or is becoming) the running instance.
  const QDeadlineTimer deadline(kPrimaryWaitMs);
  while (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (sendShow(*path)) {
      ::close(m_lockFd);
      m_lockFd = -1;
      return Role::activatedOther;
    }
    if (deadline.hasExpired()) return Role::failed;
    QThread::msleep(50);
  }
  QLocalServer::removeServer(*path);
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server.listen(*path)) return Role::failed;
  return Role::primary;
}

void ReopenServer::onConnection() {
  while (QLocalSocket* socket = m_server.nextPendingConnection()) {
    socket->setReadBufferSize(kMaxRequest);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, socket, &QLocalSocket::abort);
    idle->start(kClientIdleMs);
    auto received = std::make_shared<QByteArray>();
    auto finish = [this, socket, received] {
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
