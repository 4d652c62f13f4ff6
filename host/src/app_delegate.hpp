#pragma once
// The application's life: one instance per support folder (a second launch shows the first
// one's window, or exits when it cannot reach it), no quit on the last window closed, and the quit sequence: every main window
// prepares for termination, then the update hand-off gets at most 5 s. SIGTERM, SIGINT and
// SIGHUP quit through the event loop. Main thread.

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "bundle.hpp"
#include "reopen.hpp"

namespace pelvane::host {

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr int kHandoffWaitMs = 5000;

  explicit AppDelegate(HostPaths paths, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Before any window: makes the support folder and the folders in it owner-only, then becomes
  // the running instance, or shows the running one's window. After `failed` the program exits
  // with instanceFailure().
  ReopenServer::Role claimInstance();
  QString instanceFailure() const;

  // After the windows exist: the launch work runs in a later turn of the event loop.
  void applicationDidFinishLaunching();

  // Called once the quit sequence ran, with what the hand-off reported (nothing for success
  // or no report within the wait).
  void setQuitObserver(std::function<void(const std::optional<QString>& handoff)> observer) {
    m_quitObserver = std::move(observer);
  }

  // Runs the quit sequence now (once); aboutToQuit calls it.
  void applicationWillTerminate();

  // Another launch asked for the window: shows the first main window unless one is visible.
  void reopen();

 private:
  void onSignal();

  HostPaths m_paths;
  ReopenServer m_reopen;
  std::unique_ptr<QSocketNotifier> m_signals;
  int m_signalPipe[2] = {-1, -1};
  bool m_terminated = false;
  std::function<void(const std::optional<QString>&)> m_quitObserver;
};

}  // namespace pelvane::host
