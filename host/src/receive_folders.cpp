/*
 * Remembers which folders the user chose for receiving and which of them this run may use. Both
 * entry points read the whole stored map into a list, work on that list and write it back whole.
 * restore() fills the scopes from the store and drops folders that fail usable(), while select()
 * runs the chooser and adds one folder, making room if needed. A path enters the scopes once,
 * however often either method meets it.
 */
#include "receive_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QSettings>
#include <QVariantMap>

#include <algorithm>

#include "host_settings.hpp"

namespace pelvane::host {

namespace {

const QString kKey = QStringLiteral("receiveBookmarks");

struct Entry {
  qint64 dev = 0;
  qint64 ino = 0;
  qint64 at = 0;
};

std::optional<qint64> integer(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::Double: {
      const double number = value.toDouble();
      if (number != static_cast<double>(static_cast<qint64>(number))) return std::nullopt;
      return static_cast<qint64>(number);
    }
    default:
      return std::nullopt;
  }
}

// The stored dictionary; any other shape counts as empty.
std::vector<std::pair<QString, Entry>> readEntries(QSettings& settings) {
  std::vector<std::pair<QString, Entry>> out;
  const QVariant stored = settings.value(kKey);
  if (stored.typeId() != QMetaType::QVariantMap) return out;
  const QVariantMap map = stored.toMap();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // One malformed entry voids the whole read, including the entries already collected.
    if (it.value().typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap fields = it.value().toMap();
    const auto dev = integer(fields.value(QStringLiteral("dev")));
    const auto ino = integer(fields.value(QStringLiteral("ino")));
    const auto at = integer(fields.value(QStringLiteral("at")));
    if (!dev || !ino || !at) return {};
    out.emplace_back(it.key(), Entry{*dev, *ino, *at});
  }
  return out;
}

bool writeEntries(QSettings& settings, const std::vector<std::pair<QString, Entry>>& entries) {
  // The stored map is replaced, not merged, so callers must pass every entry they want to keep.
  QVariantMap map;
  for (const auto& [path, entry] : entries) {
    map.insert(path, QVariantMap{{QStringLiteral("dev"), entry.dev},
                                 {QStringLiteral("ino"), entry.ino},
                                 {QStringLiteral("at"), entry.at}});
  }
  settings.setValue(kKey, map);
  return syncHostSettings(settings);
}

// The folder's identity when it is a directory we may read, write and search.
std::optional<Entry> usable(const QString& path) {
  const QByteArray native = path.toLocal8Bit();
  struct stat st {};
  // stat() follows links, so a link to a directory counts as that directory.
  if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (::access(native.constData(), R_OK | W_OK | X_OK) != 0) return std::nullopt;
  return Entry{static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino), 0};
}

}  // namespace

ReceiveFolders::ReceiveFolders(std::optional<std::filesystem::path> support, Chooser chooser)
    : m_support(std::move(support)), m_chooser(std::move(chooser)) {}

ReceiveFolders::Outcome ReceiveFolders::restore() {
  if (!m_support) return Outcome::denied;
  auto settings = openHostSettings(*m_support);
  if (!settings) return Outcome::denied;
  auto entries = readEntries(*settings);
  // Exactly 32 entries are still accepted. Above that the store is left as it is and no scope is
  // added.
  if (entries.size() > kMaxEntries) return Outcome::denied;
  std::vector<std::pair<QString, Entry>> kept;
  for (auto& [path, entry] : entries) {
    // One folder that is gone must not make every later start fail: it is forgotten.
    if (!usable(path)) continue;
    if (std::find(m_scopes.begin(), m_scopes.end(), path) == m_scopes.end()) m_scopes.push_back(path);
    // The stored entry is carried over with its old time, so restoring does not change which
    // folder is oldest.
    kept.emplace_back(path, entry);
  }
  // Written back only when something was dropped, say 5 read and 4 kept.
  if (kept.size() != entries.size()) writeEntries(*settings, kept);
  return Outcome::ok;
}

ReceiveFolders::Selection ReceiveFolders::select(const QString& configuredDirectory) {
  // These checks come before the dialog, so the user is not asked for a folder when the store
  // cannot be used. A default Selection means denied.
  if (!m_support) return {};
  auto settings = openHostSettings(*m_support);
  if (!settings) return {};
  auto entries = readEntries(*settings);
  if (entries.size() > kMaxEntries) return {};

  const std::optional<QString> chosen = m_chooser ? m_chooser() : std::nullopt;
  if (!chosen || chosen->isEmpty()) return {Outcome::cancelled, {}};
  const QString path = *chosen;
  auto entry = usable(path);
  if (!entry) return {};
  entry->at = QDateTime::currentMSecsSinceEpoch();

  // The dialog ran a nested event loop: read the store again rather than overwrite a change.
  entries = readEntries(*settings);
  if (entries.size() > kMaxEntries) return {};
  auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& item) { return item.first == path; });
  if (same != entries.end()) {
    // The fresh time makes a folder chosen again the newest.
    same->second = *entry;
  } else {
    if (entries.size() >= kMaxEntries) {
      auto oldest = entries.end();
      // The map is ordered by path, not age, so the smallest time has to be searched for; end()
      // stands for none found yet. With times 100 for the configured folder and 200 and 300 for
      // others, the one at 200 goes.
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == configuredDirectory) continue;
        if (oldest == entries.end() || it->second.at < oldest->second.at) oldest = it;
      }
      if (oldest == entries.end()) return {};
      // The scope goes first, because erasing the entry invalidates oldest.
      m_scopes.erase(std::remove(m_scopes.begin(), m_scopes.end(), oldest->first), m_scopes.end());
      entries.erase(oldest);
    }
    entries.emplace_back(path, *entry);
  }
  if (!writeEntries(*settings, entries)) return {};
  // Reached only after the store was written, so a folder that could not be saved does not become
  // a scope.
  if (std::find(m_scopes.begin(), m_scopes.end(), path) == m_scopes.end()) m_scopes.push_back(path);
  return {Outcome::ok, path};
}

}  // namespace pelvane::host
