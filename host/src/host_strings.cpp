/*
 * Finds the host's texts in JSON tables built into the program and keeps the name of the table in
 * use. A locale name is first mapped to a table that can answer it, then stored, then announced
 * through HostLanguage::changed. HostLanguage::follow runs this once and again on each change of
 * the watched folder.
 */
#include "host_strings.hpp"

#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>

#include <QFileInfo>
#include <QFile>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelvane::host {

namespace {

namespace l10n = pelvane::ui::localization;

const QString kEnglish = QStringLiteral("en");

QJsonObject loadTable(const QString& name) {
  QFile file(QStringLiteral(":/pelvane-host/strings/%1.json").arg(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

const QJsonObject& table(const QString& name) {
  static QHash<QString, QJsonObject> tables;
  auto it = tables.find(name);
  // Each table is loaded once, and a missing one is kept as an empty object, so it is not looked
  // for again. Use the returned reference at once: a later insertion may move the entries.
  if (it == tables.end()) it = tables.insert(name, loadTable(name));
  return *it;
}

// The table of a UI locale name: its own, the Simplified Chinese one for plain "zh", the
// Brazilian one for any Portuguese, else the language's; English when there is none.
QString tableFor(const QString& locale) {
  if (locale.isEmpty()) return kEnglish;
  if (!table(locale).isEmpty()) return locale;
  const QString language = locale.section(QLatin1Char('_'), 0, 0);
  // Reached only when the full name has no table: "zh_Hant_HK" then gives "zh_Hant", and plain
  // "zh" gives "zh_Hans".
  if (language == u"zh") return locale.contains(QStringLiteral("Hant")) ? QStringLiteral("zh_Hant") : QStringLiteral("zh_Hans");
  if (language == u"pt") return QStringLiteral("pt_BR");
  if (!table(language).isEmpty()) return language;
  return kEnglish;
}

QString& current() {
  static QString locale = kEnglish;
  return locale;
}

}  // namespace

QString hostString(const QString& key) {
  // An empty text counts as missing, so a blank entry falls through to English and then to the
  // key.
  for (const QString& name : {current(), kEnglish}) {
    const QJsonValue value = table(name).value(key);
    if (value.isString() && !value.toString().isEmpty()) return value.toString();
  }
  return key;
}

QString hostLocale() { return current(); }

void setHostLocale(const QString& locale) {
  const QString name = tableFor(locale);
  if (name == current()) return;
  // Stored before the signal, so that a slot calling hostString already reads the new table.
  current() = name;
  emit HostLanguage::instance().changed();
}

QString resolveHostLocale(const std::optional<std::filesystem::path>& supportDirectory) {
  std::optional<l10n::AppLocale> chosen;
  if (supportDirectory) chosen = l10n::LocaleController::storedOverride(QString::fromStdString(supportDirectory->string()));
  const l10n::AppLocale locale = chosen ? *chosen : l10n::resolve_app_locale(l10n::system_locale(), l10n::app_supported_locales());
  return QString::fromStdString(locale.to_string());
}

HostLanguage& HostLanguage::instance() {
  static auto* language = new HostLanguage;
  return *language;
}

void HostLanguage::follow(const std::optional<std::filesystem::path>& supportDirectory) {
  m_support = supportDirectory;
  if (m_support) {
    if (!m_watcher) {
      m_watcher = new QFileSystemWatcher(this);
      // The preference is written beside and renamed over, or removed: the folder changes.
      connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { reread(); });
    }
  }
  reread();
}

void HostLanguage::reread() {
  if (m_watcher && m_support) {
    // The folder is made by others (with its own mode); until it exists its parent is watched.
    const QString folder = QString::fromStdString(m_support->string());
    // Worked out anew at each reread, so the watch moves from the parent to the folder once that
    // exists, and back if it is removed.
    const QString watched = QFileInfo(folder).isDir() ? folder : QFileInfo(folder).absolutePath();
    const QStringList old = m_watcher->directories();
    if (!old.contains(watched)) {
      if (!old.isEmpty()) m_watcher->removePaths(old);
      if (QFileInfo(watched).isDir()) m_watcher->addPath(watched);
    }
  }
  setHostLocale(resolveHostLocale(m_support));
}

}  // namespace pelvane::host
