#pragma once
// One running instance per support folder. The first instance listens on a local socket named
// from the support folder in the user's runtime folder; a later launch connects, sends "show"
// and exits. The server reads at most 16 bytes per connection and acts only on "show".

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

  explicit ReopenServer(QObject* parent = nullptr);
  ~ReopenServer() override;

  enum class Role { primary, activatedOther, failed };
  // Becomes the instance for this support folder, or asks the running one to show itself.
  Role claim(const std::filesystem::path& support);

  // The socket path for a support folder, in the runtime folder (created 0700 when it is ours
  // to create). Nothing when no safe runtime folder exists.
  static std::optional<QString> socketPath(const std::filesystem::path& support);

 signals:
  void showRequested();

 private:
  void onConnection();

  QLocalServer m_server;
  int m_lockFd = -1;
};

}  // namespace pelvane::host
