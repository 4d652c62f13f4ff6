/*
 * Stores the host's settings as one indented JSON object, which QSettings reads and writes through
 * the two callbacks given at registration. openHostSettings prepares the folder and the file
 * before QSettings touches them, and registers the format on first use. After a change,
 * syncHostSettings writes at once and reports the store's status.
 */
#include "host_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>

#include <pelvane/base/private_directory.hpp>

namespace pelvane::host {

namespace fs = std::filesystem;

namespace {

constexpr qint64 kMaxSettingsBytes = 4 << 20;

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
  // Asking for one byte more than the limit tells a file of exactly 4194304 bytes, which is
  // accepted, from a longer one, which is refused.
  const QByteArray bytes = device.read(kMaxSettingsBytes + 1);
  if (bytes.size() > kMaxSettingsBytes) return false;
  // openHostSettings leaves a new file empty; that means no settings yet, not a parse error.
  if (bytes.trimmed().isEmpty()) return true;
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  // JSON numbers come back as double or qint64; the callers check the shapes they need.
  map = document.object().toVariantMap();
  return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
  const QByteArray bytes = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented);
  return device.write(bytes) == bytes.size();
}

}  // namespace

QSettings::Format hostSettingsFormat() {
  static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
  return format;
}

std::unique_ptr<QSettings> openHostSettings(const fs::path& support) {
  if (ensure_private_directory(support)) return nullptr;
  const fs::path file = support / "host-settings.json";
  // Created owner-only before QSettings first writes it; its atomic writes keep the mode.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes a symbolic link under this name fail here too.
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  ::close(fd);
  auto settings = std::make_unique<QSettings>(QString::fromStdString(file.string()), hostSettingsFormat());
  settings->setAtomicSyncRequired(true);
  settings->setFallbacksEnabled(false);
  return settings;
}

bool syncHostSettings(QSettings& settings) {
  settings.sync();
  ::chmod(settings.fileName().toLocal8Bit().constData(), 0600);
  return settings.status() == QSettings::NoError;
}

}  // namespace pelvane::host
