/*
 * Ties the process's signals, relaunches and quit to Qt's event loop. A signal handler writes a
 * byte to a pipe, a notifier reads it and asks Qt to quit, and aboutToQuit then runs the
 * termination sequence, which prepares the windows before it starts the update hand-off. Main
 * windows are looked up in Qt's window list whenever they are needed, so no pointer to one is kept
 * between calls.
 */
#include "app_delegate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSemaphore>
#include <QTimer>
#include <QWindow>

#include <mutex>

#include <pelvane/base/private_directory.hpp>

#include "main_host_window.hpp"
#include "update_handoff.hpp"

namespace pelvane::host {

namespace {

// Global because a signal handler receives no object; at -1 the handler writes nothing.
int g_signalWrite = -1;

// Calls only write, which is allowed in a signal handler, and restores errno for the code it
// interrupted. The pipe does not block: when it is full the byte is lost, but unread bytes already
// lead to a quit.
void onSignalHandler(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  if (g_signalWrite >= 0) (void)!::write(g_signalWrite, &byte, 1);
  errno = saved;
}

std::vector<MainHostWindow*> mainWindows() {
  std::vector<MainHostWindow*> out;
  for (QWindow* window : QGuiApplication::allWindows()) {
    if (auto* main = qobject_cast<MainHostWindow*>(window)) out.push_back(main);
  }
  return out;
}

}  // namespace

AppDelegate::AppDelegate(HostPaths paths, QObject* parent) : QObject(parent), m_paths(std::move(paths)) {
  QGuiApplication::setQuitOnLastWindowClosed(false);
  connect(&m_reopen, &ReopenServer::showRequested, this, &AppDelegate::reopen);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);

  // Signals become a byte on a pipe, read on the event loop.
  if (::pipe2(m_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_signalWrite = m_signalPipe[1];
    m_signals = std::make_unique<QSocketNotifier>(m_signalPipe[0], QSocketNotifier::Read);
    connect(m_signals.get(), &QSocketNotifier::activated, this, &AppDelegate::onSignal);
    struct sigaction action {};
    action.sa_handler = onSignalHandler;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls that support it resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  }
}

AppDelegate::~AppDelegate() {
  // Default handling returns before the pipe closes, so that no later signal writes to a closed or
  // reused descriptor. The notifier likewise goes before its descriptor.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
  g_signalWrite = -1;
  m_signals.reset();
  for (int fd : m_signalPipe) {
    if (fd >= 0) ::close(fd);
  }
}

ReopenServer::Role AppDelegate::claimInstance() {
  if (!m_paths.support) return ReopenServer::Role::failed;
  // Folders an older start or an older version left readable by others.
  narrow_private_folders(*m_paths.support);
  return m_reopen.claim(*m_paths.support);
}

QString AppDelegate::instanceFailure() const {
  if (!m_paths.support) return QStringLiteral("no data folder: neither XDG_DATA_HOME nor HOME is set");
  return m_reopen.failure();
}

void AppDelegate::applicationDidFinishLaunching() {
  QTimer::singleShot(0, this, [] {
    for (MainHostWindow* window : mainWindows()) window->ensureTrayItemIsInstalled();
  });
}

void AppDelegate::reopen() {
  for (MainHostWindow* window : mainWindows()) {
    if (window->isVisible() && window->visibility() != QWindow::Minimized) return;
  }
  const auto windows = mainWindows();
  if (windows.empty()) return;
  MainHostWindow* window = windows.front();
  if (window->visibility() == QWindow::Minimized) window->showNormal();
  else window->show();
  window->raise();
  window->requestActivate();
}

void AppDelegate::onSignal() {
  char bytes[16];
  // Empties the pipe, or the notifier would fire again. The values do not matter, since all three
  // signals quit alike.
  while (::read(m_signalPipe[0], bytes, sizeof bytes) > 0) {
  }
  QCoreApplication::quit();
}

void AppDelegate::applicationWillTerminate() {
  // A direct call may be followed by aboutToQuit; the sequence runs once.
  if (m_terminated) return;
  m_terminated = true;
  for (MainHostWindow* window : mainWindows()) window->prepareForApplicationTermination();

  struct Shared {
    std::mutex mutex;
    std::optional<QString> report;
  };
  // Held jointly with the callback, which may still run after the wait has timed out and this
  // function has returned.
  auto shared = std::make_shared<Shared>();
  auto done = std::make_shared<QSemaphore>(0);
  DesktopUpdateHandoff::apply(m_paths, [shared, done](std::optional<QString> report) {
    {
      std::lock_guard lock(shared->mutex);
      shared->report = std::move(report);
    }
    done->release();
  });
  // The installer waits for this process to end; the quit waits a bounded time for the launch.
  done->tryAcquire(1, kHandoffWaitMs);
  std::optional<QString> report;
  {
    std::lock_guard lock(shared->mutex);
    report = shared->report;
  }
  if (m_quitObserver) m_quitObserver(report);
}

}  // namespace pelvane::host
