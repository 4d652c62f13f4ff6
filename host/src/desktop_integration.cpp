/*
 * Answers the window's desktop requests and sends desktop events back to it over one method
 * channel. handle() checks a call's arguments, runs the matching action and replies through the
 * MethodResult; actions that finish later capture a copy of that result and reply from a callback
 * or timer. In the other direction, drops and network changes go through emitEvent(), which queues
 * a single "event" call. "configure" stores the receive directory, which decides whether the tray
 * is wanted and what its folder action opens. The free functions at the top check paths and hand
 * them to the desktop, and keep no state of their own.
 */
#include "desktop_integration.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <pelvane/platform/bundle_info.hpp>

#include "device_info.hpp"
#include "update_handoff.hpp"

namespace pelvane::host {

using channels::Map;
using channels::MethodCall;
using channels::MethodResult;
using channels::Value;

namespace {

// A map argument whose keys are all strings; nothing otherwise.
const Map* argumentMap(const Value& arguments) {
  const Map* map = arguments.asMap();
  if (!map) return nullptr;
  // One key that is not a string refuses the whole map, so the helpers below can look names up
  // without meeting mixed keys.
  for (const auto& [key, value] : *map) {
    if (!key.string()) return nullptr;
  }
  return map;
}

// A present, non-empty string of at most maxGraphemes (0: no limit).
std::optional<QString> textArgument(const Value& arguments, std::string_view key, int maxGraphemes = 0) {
  // Missing, of the wrong type and empty all give nothing, so callers need just one check. Text
  // over the limit is refused, not cut: with a limit of 64, 64 graphemes pass and 65 do not.
  if (!argumentMap(arguments)) return std::nullopt;
  const Value* value = arguments.find(key);
  if (!value || !value->string() || value->string()->empty()) return std::nullopt;
  QString text = QString::fromStdString(*value->string());
  if (maxGraphemes > 0 && graphemeCount(text) > maxGraphemes) return std::nullopt;
  return text;
}

// All or nothing: one item that is not a string, or a list longer than kMaxPaths, refuses the
// request. An empty list is valid and gives an empty vector, which is different from nullopt.
std::optional<std::vector<std::string>> pathsArgument(const Value& arguments) {
  if (!argumentMap(arguments)) return std::nullopt;
  const Value* value = arguments.find("paths");
  if (!value || !value->list()) return std::nullopt;
  const channels::List& list = *value->list();
  if (list.size() > SendSourceBookmarks::kMaxPaths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Value& item : list) {
    if (!item.string()) return std::nullopt;
    out.push_back(*item.string());
  }
  return out;
}

// Resolves symlinks first and then checks the target, so a link to a directory gives the real
// directory, while a file, a dangling link or a missing path gives nothing.
std::optional<QString> directoryOf(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // With a null buffer, realpath allocates the result, which must be released with free() once
  // decodeName has made its own copy.
  char* resolved = ::realpath(native.constData(), nullptr);
  if (!resolved) return std::nullopt;
  const QString real = QFile::decodeName(resolved);
  ::free(resolved);
  struct stat st {};
  if (::stat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return real;
}

}  // namespace

// One URL that is not a local file refuses the whole drop, so the UI never gets part of a
// selection. 1,000 URLs pass and 1,001 do not. cleanPath works on the text alone: "/a/x/../b/"
// becomes "/a/b", with no symlink followed.
std::optional<QStringList> droppedPaths(const QList<QUrl>& urls) {
  if (urls.isEmpty() || urls.size() > NativeDesktopIntegration::kMaxDropped) return std::nullopt;
  QStringList paths;
  paths.reserve(urls.size());
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) return std::nullopt;
    paths.append(QDir::cleanPath(url.toLocalFile()));
  }
  return paths;
}

// The opener gets the resolved directory, not the caller's path. False means that the check failed
// or that the desktop took no request.
bool openFolder(const QString& path) {
  const auto folder = directoryOf(path);
  if (!folder) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(*folder));
}

void revealPath(const QString& path) {
  // The trailing slash has to go before the fallback asks for the parent: QFileInfo gives "/a" for
  // "/a/b", but "/a/b" for "/a/b/".
  const QString absolute = QDir::cleanPath(path);
  QDBusConnection bus = QDBusConnection::sessionBus();
  auto fallback = [absolute] { openFolder(QFileInfo(absolute).path()); };
  if (!bus.isConnected()) {
    fallback();
    return;
  }
  // The bus starts an activatable file manager; an error means none owns or can take the name.
  QDBusMessage show = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                     QStringLiteral("/org/freedesktop/FileManager1"),
                                                     QStringLiteral("org.freedesktop.FileManager1"),
                                                     QStringLiteral("ShowItems"));
  // ShowItems takes a list of URIs and a startup id, so the empty string must stay or the
  // signature no longer matches. Full encoding turns a space into %20, as a URI needs.
  show << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
  // The call is asynchronous, so a slow file manager does not block the GUI thread. The watcher
  // belongs to qApp and deletes itself once the answer is in.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(show), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [fallback](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (call->isError()) fallback();
  });
}

// Members are initialised in the order of the header, not of this list. The tray callbacks only
// capture the object here; showWindow() also needs m_notifications, which the body creates first.
NativeDesktopIntegration::NativeDesktopIntegration(QQuickView* window, channels::Endpoint& host,
                                                   std::function<void()> onTrayScreenshot, Options options)
    : m_window(window),
      m_channel(host, "pelvane/desktop"),
      m_onTrayScreenshot(std::move(onTrayScreenshot)),
      m_paths(options.paths),
      m_tray({[this] { showWindow(); }, [this] { triggerScreenshot(); }, [this] { openReceiveFolder(); },
              [this] { quit(); }}),
      m_sendSources(options.paths.support),
      m_receiveFolders(options.paths.support, options.chooser ? options.chooser : ReceiveFolders::Chooser([] {
        // A closed dialog gives an empty string, which becomes nullopt so that ReceiveFolders sees
        // a missing choice and not an empty path.
        const QString chosen = QFileDialog::getExistingDirectory(nullptr);
        return chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen);
      })) {
  m_notifications = std::make_unique<IncomingNotifications>(QDBusConnection::sessionBus(), window,
                                                            [this] { showWindow(); }, this);
  // The handler holds a weak reference, so it can tell that the object is gone before it touches
  // any member, without keeping anything alive itself.
  std::weak_ptr<bool> alive = m_alive;
  m_channel.setMethodCallHandler([this, alive](const MethodCall& call, MethodResult result) {
    // Gone: no reply at all.
    if (alive.expired()) return;
    handle(call, std::move(result));
  });
  // Once the user is back in the application, the notifications have done their work.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) m_notifications->clear();
  });
  // Signals are connected before start(), so that nothing reported during the start is missed.
  // With watchNetwork off, m_network stays null.
  if (options.watchNetwork) {
    m_network = std::make_unique<NetworkWatch>();
    connect(m_network.get(), &NetworkWatch::networkChanged, this, [this] { emitEvent("networkChanged"); });
    connect(m_network.get(), &NetworkWatch::resumed, this, [this] { emitEvent("resumed"); });
    m_network->start();
  }
}

NativeDesktopIntegration::~NativeDesktopIntegration() {
  *m_alive = false;
  // This drops the one strong reference, so the handler's weak one expires before the handler
  // itself is removed.
  m_alive.reset();
  m_channel.setMethodCallHandler({});
}

// Dispatches by method name. A branch checks its arguments before it acts, so a refused call
// changes nothing. A new branch must reply once, either here or from a callback that holds a copy
// of result.
void NativeDesktopIntegration::handle(const MethodCall& call, MethodResult result) {
  const std::string& method = call.method;
  const Value& arguments = call.arguments;
  if (method == "applicationVersion") {
    versionMap(std::move(result));
  } else if (method == "requestInAppReview") {
    // There is no store to ask; answered after the current work, as the request would be.
    QTimer::singleShot(0, this, [result] { result.success(Value(true)); });
  } else if (method == "restoreReceiveDirectory") {
    if (m_receiveFolders.restore() == ReceiveFolders::Outcome::ok) result.success();
    else result.error("directory_denied");
  } else if (method == "selectReceiveDirectory") {
    // The dialog runs its own loop: not inside the messenger's delivery.
    QTimer::singleShot(0, this, [this, result] { selectReceiveDirectory(result); });
  } else if (method == "configure") {
    // The directory is only checked for being a non-empty string. It must be stored before the
    // tray call, because installTrayIfNeeded() reads it to decide whether a tray is wanted.
    const auto directory = textArgument(arguments, "receiveDirectory");
    if (!directory) return result.error("invalid_directory");
    m_receiveDirectory = *directory;
    installTrayIfNeeded();
    m_tray.enableReceiveFolder();
    m_notifications->requestAuthorizationIfNeeded();
    result.success();
  } else if (method == "restoreSendSources") {
    // The reply waits for the worker's callback, so success here means that the restore has ended,
    // not that it was started.
    m_sendSources.restore([result] { result.success(); });
  } else if (method == "bookmarkSendSources") {
    auto paths = pathsArgument(arguments);
    if (!paths) return result.error("invalid_sources");
    m_sendSources.save(std::move(*paths), [result] { result.success(); });
  } else if (method == "openReceiveDirectory") {
    // Opens the path given in the call, not the stored receive directory. The reply only says that
    // the argument was usable; the result of openFolder() is not passed on.
    const auto path = textArgument(arguments, "path");
    if (!path) return result.error("invalid_directory");
    openFolder(*path);
    result.success();
  } else if (method == "revealPath") {
    const auto path = textArgument(arguments, "path");
    if (!path) return result.error("invalid_path");
    revealPath(*path);
    result.success();
  } else if (method == "applyUpdate") {
    applyUpdate(std::move(result));
  } else if (method == "setWindowTitle") {
    const auto title = textArgument(arguments, "title", kMaxTitle);
    if (!title) return result.error("invalid_title");
    if (m_window) m_window->setTitle(*title);
    result.success();
  } else if (method == "openNetworkHelp") {
    result.success();
  } else if (method == "showIncomingNotification") {
    const auto id = textArgument(arguments, "id", kMaxNotificationId);
    const auto title = textArgument(arguments, "title");
    const auto body = textArgument(arguments, "body");
    if (!id || !title || !body) return result.error("invalid_notification");
    // Shown only while the window is not in front of the user; the reply is success either way.
    if (!isForegroundWindowVisible()) m_notifications->show(*id, *title, *body);
    result.success();
  } else if (method == "cancelIncomingNotification") {
    // An unusable id is ignored and not reported, unlike in the show request.
    if (const auto id = textArgument(arguments, "id", kMaxNotificationId)) m_notifications->cancel(*id);
    result.success();
  } else {
    result.notImplemented();
  }
}

// With a bundle, the versions come from its info alone: if that cannot be read, both stay empty
// and the built-in values are not used. The flags are sent as the strings "true" and "false", not
// as booleans.
void NativeDesktopIntegration::versionMap(MethodResult result) const {
  QString version;
  QString build;
  bool helper = false;
  if (m_paths.bundle) {
    if (const auto info = platform::read_bundle_info(*m_paths.bundle)) {
      version = QString::fromStdString(info->short_version.value_or(std::string()));
      build = QString::fromStdString(info->version);
    }
    struct stat st {};
    // lstat does not follow links, so a symlink at this place counts as present whatever it points
    // to.
    helper = ::lstat((*m_paths.bundle / "libexec/pelvane-update").c_str(), &st) == 0;
  } else {
    version = builtVersion();
    build = builtBuildNumber();
  }
  result.success(Value::map({{"version", Value(version)},
                             {"build", Value(build)},
                             {"appStoreReceipt", Value("false")},
                             {"updaterHelper", Value(helper ? "true" : "false")},
                             {"osVersion", Value(DeviceInfo::osVersion())},
                             {"model", Value(DeviceInfo::model())},
                             {"arch", Value(DeviceInfo::arch())}}));
}

// A cancelled dialog is a success without a value, which the UI can tell from a chosen path. The
// choice is not stored in m_receiveDirectory here; that happens when "configure" is called.
void NativeDesktopIntegration::selectReceiveDirectory(MethodResult result) {
  const auto selection = m_receiveFolders.select(m_receiveDirectory);
  switch (selection.outcome) {
    case ReceiveFolders::Outcome::ok:
      result.success(Value(selection.path));
      break;
    case ReceiveFolders::Outcome::cancelled:
      result.success();
      break;
    case ReceiveFolders::Outcome::denied:
      result.error("directory_denied");
      break;
  }
}

void NativeDesktopIntegration::applyUpdate(MethodResult result) {
  QPointer<NativeDesktopIntegration> self(this);
  // An empty report means success; otherwise its text becomes the error code. The callback may run
  // on another thread, so self is tested only after the hop to the main thread, where the object
  // lives.
  DesktopUpdateHandoff::apply(m_paths, [self, result](std::optional<QString> report) {
    // From any thread: the reply and the quit happen on the main thread.
    QMetaObject::invokeMethod(
        qApp,
        [self, result, report] {
          if (!self) return;
          if (report) {
            result.error(report->toStdString());
            return;
          }
          result.success();
          // The quit waits for another turn of the event loop, so that the success reply is handed
          // over first.
          QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        },
        Qt::QueuedConnection);
  });
}

void NativeDesktopIntegration::emitEvent(const std::string& type, Map extra) {
  Map event;
  event.reserve(extra.size() + 1);
  for (auto& entry : extra) {
    // The event's own type wins: a "type" key in extra is dropped, so the map holds that key once,
    // as its last entry.
    if (const auto* key = entry.first.string(); key && *key == "type") continue;
    event.push_back(std::move(entry));
  }
  event.emplace_back(Value("type"), Value(type));
  // Tied to this object, so an event still waiting when it is destroyed is dropped and not sent
  // through a dead channel.
  QTimer::singleShot(0, this, [this, event = std::move(event)] { m_channel.invokeMethod("event", Value(event)); });
}

// Looks only at the format, so a drag can pass here and still be refused by acceptDrop(), for
// example when it holds a web link.
bool NativeDesktopIntegration::canAcceptDrop(const QMimeData* data) const {
  return data && data->hasFormat(QStringLiteral("text/uri-list"));
}

// True means that the event is queued, not that the UI has handled it.
bool NativeDesktopIntegration::acceptDrop(const QMimeData* data) {
  if (!canAcceptDrop(data)) return false;
  const auto paths = droppedPaths(data->urls());
  if (!paths) return false;
  channels::List list;
  list.reserve(paths->size());
  for (const QString& path : *paths) list.emplace_back(path);
  emitEvent("filesDropped", Map{{Value("paths"), Value(std::move(list))}});
  return true;
}

void NativeDesktopIntegration::installTrayIfNeeded() { m_tray.installIfNeeded(!m_receiveDirectory.isEmpty()); }

void NativeDesktopIntegration::updateScreenshotShortcut(const QKeySequence& shortcut) {
  m_tray.updateScreenshotShortcut(shortcut);
}

// The visibility test is needed as well, because a minimized window can still report isVisible().
bool NativeDesktopIntegration::isForegroundWindowVisible() const {
  return QGuiApplication::applicationState() == Qt::ApplicationActive && m_window && m_window->isVisible() &&
         m_window->visibility() != QWindow::Minimized;
}

void NativeDesktopIntegration::showWindow() {
  if (m_window) {
    // showNormal() brings a window out of the minimized state; raise() and requestActivate() then
    // ask for the top place and the focus.
    if (m_window->visibility() == QWindow::Minimized) m_window->showNormal();
    else m_window->show();
    m_window->raise();
    m_window->requestActivate();
  }
  m_notifications->clear();
}

void NativeDesktopIntegration::triggerScreenshot() {
  // Calling an empty std::function would throw, so a host without a screenshot action is skipped
  // here.
  if (m_onTrayScreenshot) m_onTrayScreenshot();
}

void NativeDesktopIntegration::openReceiveFolder() {
  // Empty until "configure" has run; the action then does nothing.
  if (!m_receiveDirectory.isEmpty()) openFolder(m_receiveDirectory);
}

void NativeDesktopIntegration::quit() { QCoreApplication::quit(); }

}  // namespace pelvane::host
