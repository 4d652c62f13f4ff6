#pragma once
// Access to the receive folders the user chose: "receiveBookmarks" in the host settings maps a
// folder path to {"dev","ino","at"} (at: when chosen, ms since the epoch). A folder is usable
// when its path is a directory that access(2) grants read, write and search on. Main thread.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace pelvane::host {

class ReceiveFolders {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  // Shows the folder chooser; nothing when the user cancels.
  using Chooser = std::function<std::optional<QString>()>;

  ReceiveFolders(std::optional<std::filesystem::path> support, Chooser chooser);

  enum class Outcome { ok, cancelled, denied };
  struct Selection {
    Outcome outcome = Outcome::denied;
    QString path;  // with ok
  };

  // Every stored folder that is still usable joins the scopes once; folders gone or refused
  // are dropped from the store. Denied only for more than 32 stored entries or a store that
  // cannot be read.
  Outcome restore();

  // Asks the user for a folder. At 32 entries a new folder replaces the oldest other than
  // the configured one (which leaves the scopes too); the same folder again replaces its entry.
  Selection select(const QString& configuredDirectory);

  const std::vector<QString>& scopes() const { return m_scopes; }

 private:
  std::optional<std::filesystem::path> m_support;
  Chooser m_chooser;
  std::vector<QString> m_scopes;
};

}  // namespace pelvane::host
