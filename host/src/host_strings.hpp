#pragma once
// Texts of the host's own interface (tray menu and tooltip, notification action, screenshot
// overlay), looked up by key in the string table of the host's language: one table per UI
// locale, English where that table lacks the key, the key itself where English lacks it too.
// The language follows the UI's rule: the language chosen in Settings (the stored preference),
// else the system's. GUI thread only.

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

class QFileSystemWatcher;

namespace pelvane::host {

QString hostString(const QString& key);

// The UI locale whose table answers ("de", "zh_Hant", "pt_BR"); "en" until one is chosen.
QString hostLocale();
// A UI locale name; one without a table of its own speaks English.
void setHostLocale(const QString& locale);

// The UI's locale for the preference stored in `supportDirectory`, else the system's.
QString resolveHostLocale(const std::optional<std::filesystem::path>& supportDirectory);

// Tells when the host's language changes.
class HostLanguage : public QObject {
  Q_OBJECT

 public:
  static HostLanguage& instance();

  // Takes the language now and again whenever the preference stored in `supportDirectory` is
  // written or removed, so that a choice in Settings reaches the host at once.
  void follow(const std::optional<std::filesystem::path>& supportDirectory);

 signals:
  void changed();

 private:
  HostLanguage() = default;
  void reread();

  std::optional<std::filesystem::path> m_support;
  QFileSystemWatcher* m_watcher = nullptr;
};

}  // namespace pelvane::host
