#pragma once
// One running instance per support folder. The instance holds a lock on a file inside the
// support folder, which is owner-only, so nothing another account does can let a second
// instance run an engine on the same folder. The instance listens on a local socket in a private
// folder (the user's runtime folder when it is private, else the support folder) and records
// the socket's path in the lock file; a later launch reads it, sends "show" and exits. The
// server reads at most 16 bytes per connection and acts only on "show".

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

namespace pelvane::host {

class ReopenServer : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxRequest = 16;
  static constexpr const char* kLockFileName = "instance.lock";
  static constexpr const char* kSocketFileName = "instance.socket";

  explicit ReopenServer(QObject* parent = nullptr);
  ~ReopenServer() override;

  enum class Role {
    primary,         // this process holds the folder
    activatedOther,  // the running instance was asked to show itself
    failed,          // the folder is held by an instance that did not answer, or cannot be locked
  };
  // Becomes the instance for this support folder, or asks the running one to show itself.
  Role claim(const std::filesystem::path& support);
  // Why the last claim failed, for the message the program exits with.
  const QString& failure() const { return m_failure; }

  // The socket path for a support folder: in the runtime folder when it is private, else in the
  // support folder; nothing when neither can hold a socket.
  static std::optional<QString> socketPath(const std::filesystem::path& support);

 signals:
  void showRequested();

 private:
  void onConnection();

  QLocalServer m_server;
  int m_lockFd = -1;
  QString m_failure;
};

}  // namespace pelvane::host
