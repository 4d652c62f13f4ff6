#pragma once
// Send sources the user chose, remembered across runs: one token file per path in
// <support>/send-source-bookmarks, named by the SHA-256 hex of the path, holding
// {"path","dev","ino"}. Kept to the newest 512 files of at most 30 days.
// The store itself is synchronous file work (a synced file per path, seconds for 1,000);
// SendSourceBookmarkWorker runs it on a thread of its own so the main loop never waits.

#include <QObject>
#include <QThreadPool>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvane::host {

class SendSourceBookmarks {
 public:
  static constexpr std::size_t kKeep = 512;
  static constexpr std::size_t kMaxPaths = 1000;
  static constexpr std::int64_t kMaxAgeSeconds = 2'592'000;

  explicit SendSourceBookmarks(std::optional<std::filesystem::path> support);

  // A token for each absolute path of the first 1,000 whose target exists; then the prune.
  // Failures are not reported.
  void save(const std::vector<std::string>& paths);

  // Once per run (until one succeeds): prune, then every token whose path still exists and
  // is readable (folders also searchable) is restored; the others' files are deleted. A
  // token whose target is now another file (dev/ino) is rewritten.
  void restore();

  const std::vector<std::string>& restored() const { return m_restored; }

  // The file name of a path: 64 lower-case hex digits.
  static std::string name(const std::string& path);

 private:
  std::optional<std::filesystem::path> storeDirectory() const;

  std::optional<std::filesystem::path> m_support;
  std::vector<std::string> m_restored;
};

// Runs the store's saves and restores one at a time, in call order, off the main thread; each
// completion runs on the thread that owns the worker (the main thread), unless the worker is
// gone by then. Destruction waits for the work already queued.
class SendSourceBookmarkWorker : public QObject {
  Q_OBJECT
 public:
  explicit SendSourceBookmarkWorker(std::optional<std::filesystem::path> support, QObject* parent = nullptr);
  ~SendSourceBookmarkWorker() override;

  void save(std::vector<std::string> paths, std::function<void()> done);
  void restore(std::function<void()> done);

 private:
  void run(std::function<void(SendSourceBookmarks&)> work, std::function<void()> done);

  // Touched only by the pool's one thread.
  std::shared_ptr<SendSourceBookmarks> m_store;
  QThreadPool m_pool;
};

// Deletes files older than the cut-off, then the oldest until at most keep remain. Stable by
// modification time: equal times keep the listing order. Errors are ignored.
void pruneDirectory(const std::filesystem::path& directory, std::size_t keep, std::int64_t maxAgeSeconds);

// Writes bytes to path through a temporary file in the same folder, synced, mode 0600, then
// renamed over it. False on any failure (the temporary file is removed).
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace pelvane::host
