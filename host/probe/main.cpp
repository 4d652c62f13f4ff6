// pelvane-host-probe: the host program's wiring with the placeholder page, driven by JSON lines
// on stdin and answering JSON lines on stdout (test-only).

#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMimeData>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <nlohmann/json.hpp>

#include <pelvane/channels/messenger.hpp>
#include <pelvane/platform/paths.hpp>

#include <pelvane/host/screenshot/annotation_style_store.hpp>
#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/screenshot_bridge.hpp>

#include "app_delegate.hpp"
#include "main_host_window.hpp"
#include "native_discovery.hpp"
#include "probe_json.hpp"
#include "staged_png.hpp"
#include "ui_root.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace pelvane::host;
namespace channels = pelvane::channels;

void print(const json& line) {
  // The replace handler turns invalid UTF-8 into a replacement character where dump would
  // otherwise throw. Line breaks inside strings come out escaped, so one value stays one line. The
  // flush hands each line over at once even when stdout is a pipe, which would otherwise be
  // buffered.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Turns each input line into one of three things: a probe command on the host's own objects, a
// listen or cancel on an event channel, or a method call to the host. Everything runs on the Qt
// event loop, and method replies arrive through callbacks, so answers can come out of order; the
// echoed id pairs them with their requests.
class Probe : public QObject {
 public:
  Probe(channels::Messenger& messenger, MainHostWindow& window, AppDelegate& delegate)
      : m_messenger(messenger), m_window(window), m_delegate(delegate) {
    m_stdin = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    // Tests wait for this before asking about data another process put on the clipboard.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [] { print({{"clipboard", "changed"}}); });
    connect(m_stdin.get(), &QSocketNotifier::activated, this, &Probe::readInput);
    // Host calls to the UI.
    for (const char* name : {"pelvane/desktop", "pelvane/screenshot"}) {
      // The handler outlives this loop, so it captures its own copy of the channel name. It prints
      // the call, then reports success with no value, so the host's call completes without the
      // driver having to answer.
      const std::string channel = name;
      channels::MethodChannel(messenger.ui(), channel)
          .setMethodCallHandler([channel](const channels::MethodCall& call, channels::MethodResult result) {
            print({{"channel", channel}, {"invoke", call.method}, {"args", probe::toJson(call.arguments)}});
            result.success();
          });
    }
  }

 private:
  // Reads once per activation and keeps an unfinished line for the next. If a read delivers one
  // full line and half of another, the first is handled now and the half waits in m_pending until
  // its newline arrives.
  void readInput() {
    char buffer[65536];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      // End of input changes nothing; the probe runs until told to quit or signalled.
      m_stdin->setEnabled(false);
      return;
    }
    m_pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
      // The line is copied out and erased before it is handled, so m_pending holds only unhandled
      // input even if handling runs a nested event loop that comes back here.
      const std::string line = m_pending.substr(0, end);
      m_pending.erase(0, end + 1);
      if (!line.empty()) handleLine(line);
    }
  }

  // Dispatch order matters: "probe" wins over "listen" and "cancel", and those win over a method
  // call. Only probe commands may omit the id; the others need an integer. A refused line prints a
  // probeError without an id, and reading goes on with the next line.
  void handleLine(const std::string& line) {
    if (probe::nestedDeeperThan(line, probe::kMaxLineDepth)) return print({{"probeError", "nested too deeply"}});
    // With exceptions switched off, malformed text gives a discarded value, which the next check
    // turns into a probeError. The depth check above works on the raw text, before any parsing.
    json input = json::parse(line, nullptr, false);
    if (input.is_discarded() || !input.is_object()) return print({{"probeError", "not a JSON object"}});
    if (input.contains("probe")) return handleProbe(input);
    if (!input.contains("id") || !input["id"].is_number_integer()) return print({{"probeError", "missing id"}});
    if (input.contains("listen") || input.contains("cancel")) return handleStream(input);
    if (!input.contains("channel") || !input["channel"].is_string() || !input.contains("method") ||
        !input["method"].is_string()) {
      return print({{"probeError", "missing channel or method"}});
    }
    const json id = input["id"];
    // Missing args become null. The conversion can fail, in which case value is empty and error
    // says why.
    auto arguments = probe::toValue(input.value("args", json()));
    if (!arguments.value) return print({{"probeError", "args: " + arguments.error}});
    // The callback may run after this function has returned, so it holds its own copy of the id.
    // The response kind decides which one of "reply", "error" or "notImplemented" stands beside
    // the id.
    channels::MethodChannel(m_messenger.ui(), input["channel"].get<std::string>())
        .invokeMethod(input["method"].get<std::string>(), *arguments.value,
                      [id](channels::MethodResponse response) {
                        switch (response.kind) {
                          case channels::MethodResponse::Kind::success:
                            print({{"id", id}, {"reply", probe::toJson(response.value)}});
                            break;
                          case channels::MethodResponse::Kind::error:
                            print({{"id", id},
                                   {"error",
                                    {{"code", response.code},
                                     {"message", response.message},
                                     {"details", probe::toJson(response.details)}}}});
                            break;
                          case channels::MethodResponse::Kind::notImplemented:
                            print({{"id", id}, {"notImplemented", true}});
                            break;
                        }
                      });
  }

  // {"id":N,"listen":C} and {"id":N,"cancel":C} on an event channel; both reply null. Items
  // print as {"stream":C,"event":V} or {"stream":C,"error":{code,message,details}}.
  void handleStream(const json& input) {
    // If a line has both keys, "listen" wins and "cancel" is ignored.
    const bool listen = input.contains("listen");
    const json& name = listen ? input["listen"] : input["cancel"];
    if (!name.is_string()) return print({{"probeError", "the channel is not a string"}});
    const std::string channel = name.get<std::string>();
    channels::EventChannel events(m_messenger.ui(), channel);
    if (listen) {
      // The callbacks live on after this local EventChannel is gone, so each captures the channel
      // name by value.
      events.listen({}, {[channel](const channels::Value& event) {
                           print({{"stream", channel}, {"event", probe::toJson(event)}});
                         },
                         [channel](const channels::StreamError& error) {
                           print({{"stream", channel},
                                  {"error",
                                   {{"code", error.code},
                                    {"message", error.message},
                                    {"details", probe::toJson(error.details)}}}});
                         },
                         [channel] { print({{"stream", channel}, {"done", true}}); }});
    } else {
      events.cancel();
    }
    // Printed as soon as listen or cancel returns, without waiting for an item. Items delivered
    // during the listen call itself therefore print before this reply.
    print({{"id", input["id"]}, {"reply", nullptr}});
  }

  void handleProbe(const json& input) {
    // A probe command without an id is still carried out; its answer then has a null id.
    const json id = input.value("id", json());
    const json& what = input["probe"];
    const json args = input.value("args", json::object());
    if (!what.is_string()) return print({{"probeError", "probe is not a string"}});
    const std::string name = what.get<std::string>();
    if (name == "quit") {
      // Prints no reply of its own. The "quit" line comes from the observer that main installs on
      // the delegate.
      QCoreApplication::quit();
      return;
    }
    if (name == "window") {
      const QRect geometry = m_window.geometry();
      return print({{"id", id},
                    {"visible", m_window.isVisible()},
                    {"active", m_window.isActive()},
                    {"minimised", m_window.visibility() == QWindow::Minimized},
                    {"title", m_window.title().toStdString()},
                    {"geometry",
                     {{"x", geometry.x()}, {"y", geometry.y()}, {"width", geometry.width()}, {"height", geometry.height()}}}});
    }
    if (name == "tray") {
      json items = json::array();
      auto& tray = m_window.desktopIntegration->tray();
      // Without a menu the items stay an empty array, which still tells the driver whether the
      // icon is installed.
      if (tray.menu()) {
        for (QAction* action : tray.menu()->actions()) {
          if (action->isSeparator()) {
            items.push_back({{"key", "separator"}});
            continue;
          }
          items.push_back({{"key", action->objectName().toStdString()},
                           {"text", action->text().toStdString()},
                           {"enabled", action->isEnabled()},
                           {"shortcut", action->shortcut().toString(QKeySequence::PortableText).toStdString()}});
        }
      }
      return print({{"id", id},
                    {"installed", tray.installed()},
                    {"available", QSystemTrayIcon::isSystemTrayAvailable()},
                    {"tooltip", tray.toolTip().toStdString()},
                    {"items", items}});
    }
    if (name == "trayAction") {
      if (!args.is_object() || !args.contains("key") || !args["key"].is_string()) {
        return print({{"probeError", "trayAction needs args.key"}});
      }
      QAction* action = m_window.desktopIntegration->tray().action(QString::fromStdString(args["key"].get<std::string>()));
      if (!action) return print({{"probeError", "no such tray item"}});
      // Answered before the trigger because activate runs the connected slots directly: one that
      // opens a modal dialog would hold the reply back until the dialog closed.
      print({{"id", id}, {"enabled", action->isEnabled()}});
      // As the menu would: a disabled entry does nothing.
      action->activate(QAction::Trigger);
      return;
    }
    if (name == "drop") {
      if (!args.is_object() || !args.contains("uris") || !args["uris"].is_array()) {
        return print({{"probeError", "drop needs args.uris"}});
      }
      QList<QUrl> urls;
      for (const json& uri : args["uris"]) {
        if (!uri.is_string()) return print({{"probeError", "drop uris must be strings"}});
        urls.append(QUrl(QString::fromStdString(uri.get<std::string>())));
      }
      QMimeData data;
      // Separates two kinds of empty drop. With no uris the data carries no URL list at all, but
      // with args.empty true it carries a URL list with no entries.
      if (!urls.isEmpty() || args.value("empty", false)) data.setUrls(urls);
      const bool entered = m_window.dragEntered(&data);
      // Follows the order of a real drag: the drop is delivered only if the enter was accepted;
      // otherwise accepted is false and dropped is not called.
      const bool accepted = entered && m_window.dropped(&data);
      return print({{"id", id}, {"entered", entered}, {"accepted", accepted}});
    }
    if (name == "modal") {
      // Whether a modal dialog is up, without answering it.
      return print({{"id", id}, {"modal", QApplication::activeModalWidget() != nullptr}});
    }
    if (name == "screens") {
      // The displays a capture would take (the --test-displays when given).
      json screens = json::array();
      for (const auto& display : screenshotProvider().currentDisplaySnapshots()) {
        screens.push_back({{"name", display.name.toStdString()},
                           {"x", display.frame.x()},
                           {"y", display.frame.y()},
                           {"width", display.frame.width()},
                           {"height", display.frame.height()},
                           {"dpr", display.scaleFactor}});
      }
      return print({{"id", id}, {"screens", screens}});
    }
    if (name == "styles") {
      json styles = json::object();
      auto& store = screenshot::AnnotationToolSettingsStore::shared();
      for (screenshot::AnnotationTool tool : screenshot::allAnnotationTools) {
        const auto style = store.style(tool);
        styles[screenshot::toolRawValue(tool).toStdString()] = {{"size", style.size}, {"colorIndex", style.colorIndex}};
      }
      return print({{"id", id}, {"styles", styles}});
    }
    if (name == "closeWindow") {
      m_window.close();
      return print({{"id", id}});
    }
    if (name == "showWindow") {
      m_delegate.reopen();
      return print({{"id", id}});
    }
    if (name == "hotkeyChanged") {
      // As the screenshot bridge reports a new global hotkey (null: removed).
      std::optional<HotkeyChord> chord;
      if (args.is_object() && args.contains("key") && args["key"].is_string()) {
        HotkeyChord value;
        value.key = QString::fromStdString(args["key"].get<std::string>());
        value.meta = args.value("meta", false);
        value.control = args.value("control", false);
        value.alt = args.value("alt", false);
        value.shift = args.value("shift", false);
        chord = value;
      }
      m_window.hotkeyChanged(chord);
      return print({{"id", id}});
    }
    if (name == "discovery") {
      if (!m_window.nativeDiscovery) return print({{"id", id}, {"discovery", nullptr}});
      // One snapshot serves the whole answer, so its fields describe the same moment. desired
      // stays null when the adapter has none.
      const auto state = m_window.nativeDiscovery->snapshot();
      json desired;
      if (state.desired) {
        desired = {{"id", state.desired->id},
                   {"name", state.desired->name},
                   {"port", state.desired->port},
                   {"capabilities", state.desired->capabilities}};
      }
      return print({{"id", id},
                    {"desired", desired},
                    {"clientRunning", state.clientRunning},
                    {"publishing", state.publishing},
                    {"instance", state.instance},
                    {"browsing", state.browsing},
                    {"pendingRestarts", state.pendingRestarts},
                    {"queuedResolves", state.queuedResolves},
                    {"listening", state.listening},
                    {"tracked", state.tracked},
                    {"resolving", state.resolving},
                    {"failures", state.failures}});
    }
    if (name == "measureLoop") {
      // For the discovery benchmark: the longest gap between the ticks of a 1 ms timer, over
      // args.ms milliseconds of an idle loop, or with args.renew from sending "renew" until no
      // resolve runs (reported as renewMs).
      return measureLoop(id, args.value("renew", false), args.value("ms", 1000));
    }
    if (name == "activate") {
      // As the desktop reports the application becoming active.
      emit qApp->applicationStateChanged(Qt::ApplicationActive);
      return print({{"id", id}});
    }
    if (name == "dialog") {
      // Answers an open modal folder chooser: args.path chooses, no path cancels.
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return print({{"id", id}, {"dialog", false}});
      // Answered first, since accept and reject run directly below and the code waiting on the
      // dialog may print lines of its own once it closes.
      print({{"id", id}, {"dialog", true}});
      if (args.is_object() && args.contains("path") && args["path"].is_string()) {
        // Typed, as a person would: the list's selection, which the dialog fills in the
        // background, must not decide.
        for (auto* view : dialog->findChildren<QAbstractItemView*>()) view->clearSelection();
        if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
          edit->setText(QString::fromStdString(args["path"].get<std::string>()));
        }
        // QFileDialog::accept is protected, so it is called by name through the meta-object. The
        // direct connection runs it now, with the text just set.
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
      } else {
        QMetaObject::invokeMethod(dialog, "reject", Qt::DirectConnection);
      }
      return;
    }
    print({{"probeError", "unknown probe " + name}});
  }

  // State of one measurement, shared between the timer ticks and the renew callback. All times are
  // nanoseconds since clock started; last is the previous tick, and a negative renewedAt means no
  // reply yet.
  struct Run {
    QTimer ticks;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    qint64 renewedAt = -1;  // the renew's reply arrived
  };

  // Starts a measurement and returns; the answer is printed later by the tick that finds it
  // finished. Only one can run at a time, because the ticks and the renew callback both find their
  // state through m_measure.
  void measureLoop(const json& id, bool renew, int idleMs) {
    if (m_measure) return print({{"probeError", "a measurement is running"}});
    auto run = std::make_shared<Run>();
    m_measure = run;
    run->ticks.setTimerType(Qt::PreciseTimer);
    run->ticks.setInterval(1);
    run->clock.start();
    const auto adapter = m_window.nativeDiscovery;
    QObject::connect(&run->ticks, &QTimer::timeout, this, [this, id, renew, idleMs, adapter] {
      const auto& run = m_measure;
      const qint64 now = run->clock.nsecsElapsed();
      // The longest gap includes the normal timer interval. Ticks at 1, 2 and 9.5 ms give gaps of
      // 1, 1 and 7.5 ms, so maxStallMs is 7.5. The first gap is counted from the start of the
      // clock, as last begins at 0.
      run->longest = std::max(run->longest, now - run->last);
      run->last = now;
      // A renew run needs the reply as well as an idle adapter: before the reply, empty resolve
      // queues could simply mean that the work has not begun. For an idle run, 1000 ms becomes
      // 1,000,000,000 ns; the qint64 cast matters from 2148 ms on, where the product no longer
      // fits a 32-bit int.
      const bool done = renew ? run->renewedAt >= 0 && adapter && [&] {
        const auto state = adapter->snapshot();
        return state.resolving.empty() && state.queuedResolves == 0;
      }()
                              : now >= qint64(idleMs) * 1000000;
      if (!done) return;
      // Stopped here so that no further tick prints a second answer before the deferred reset
      // drops the run. Until that reset a new measurement is still refused.
      run->ticks.stop();
      // Nanoseconds divided by 1e6 give milliseconds, so 42,500,000 becomes 42.5. renewMs runs
      // from the start of the clock to this tick, not to the reply, and is null for an idle run.
      print({{"id", id},
             {"renewMs", renew ? json(now / 1e6) : json()},
             {"maxStallMs", run->longest / 1e6},
             {"tracked", adapter ? adapter->snapshot().tracked.size() : 0}});
      QTimer::singleShot(0, this, [this] { m_measure.reset(); });  // not inside its own tick
    });
    // The clock and timer start before "renew" is sent, so time the loop spends blocked in sending
    // it counts as a stall too.
    run->ticks.start();
    if (renew) {
      channels::MethodChannel(m_messenger.ui(), "pelvane/native_discovery")
          .invokeMethod("renew", {}, [this](channels::MethodResponse) {
            // Records when the reply arrived, whatever its kind; the tick decides when the run
            // ends. The check covers a reply that finds no run.
            if (m_measure) m_measure->renewedAt = m_measure->clock.nsecsElapsed();
          });
    }
  }

  screenshot::X11ScreenCaptureProvider& screenshotProvider() {
    // A reference cast throws std::bad_cast if the window's provider is of another type, so
    // callers need no null check.
    return dynamic_cast<screenshot::X11ScreenCaptureProvider&>(m_window.screenshotBridge->captureProvider());
  }

  channels::Messenger& m_messenger;
  MainHostWindow& m_window;
  // Set from the start of a measurement until just after its answer; being set is what refuses a
  // second one.
  std::shared_ptr<Run> m_measure;
  AppDelegate& m_delegate;
  std::unique_ptr<QSocketNotifier> m_stdin;
  // Bytes read after the last newline, waiting for the rest of their line.
  std::string m_pending;
};

}  // namespace

// Options are parsed and the single instance claimed before any window exists, so a process that
// must give way exits without showing one. The exit code is 2 for bad options, 1 when the claim
// fails and 0 when another instance was activated; otherwise it is the event loop's result.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelvane"));
  setImageAllocationLimit();

  HostPaths paths{std::nullopt, pelvane::platform::support_directory()};
  QList<QRect> testDisplays;
  const QStringList arguments = QCoreApplication::arguments();
  for (qsizetype index = 1; index < arguments.size(); ++index) {
    // Each option takes the next argument and steps over it. An option given last, without its
    // value, fails the bounds check and ends in the usage message.
    if (arguments[index] == QStringLiteral("--bundle") && index + 1 < arguments.size()) {
      paths.bundle = QDir(arguments[++index]).absolutePath().toStdString();
    } else if (arguments[index] == QStringLiteral("--test-displays") && index + 1 < arguments.size()) {
      // WxH+X+Y[,...]: parts of the root presented as displays.
      static const QRegularExpression rect(QStringLiteral("^(\\d+)x(\\d+)\\+(\\d+)\\+(\\d+)$"));
      for (const QString& part : arguments[++index].split(QLatin1Char(','))) {
        const auto match = rect.match(part);
        if (!match.hasMatch()) {
          std::fprintf(stderr, "pelvane-host-probe: --test-displays wants WxH+X+Y[,...]\n");
          return 2;
        }
        // The text puts size before position while QRect takes position first, hence the capture
        // order 3, 4, 1, 2: "800x600+1920+0" becomes QRect(1920, 0, 800, 600).
        testDisplays.append(QRect(match.captured(3).toInt(), match.captured(4).toInt(), match.captured(1).toInt(),
                                  match.captured(2).toInt()));
      }
    } else {
      std::fprintf(stderr, "usage: pelvane-host-probe [--bundle DIR] [--test-displays WxH+X+Y[,...]]\n");
      return 2;
    }
  }

  AppDelegate delegate(paths);
  // Only the primary role goes on. The other two still print a "ready" line, with false, so a
  // waiting driver gets an answer instead of just an exit.
  switch (delegate.claimInstance()) {
    case ReopenServer::Role::activatedOther:
      print({{"ready", false}});
      return 0;
    case ReopenServer::Role::failed:
      print({{"ready", false}, {"failure", delegate.instanceFailure().toStdString()}});
      return 1;
    case ReopenServer::Role::primary:
      break;
  }
  // Handling a posted event can post another, so one pass may not be enough; the loop makes four
  // and does not wait for the queue to run dry. The handoff prints as null when there is none.
  delegate.setQuitObserver([](const std::optional<QString>& handoff) {
    // Replies the quit sequence produced (an open overlay answers its capture) come first.
    for (int round = 0; round < 4; ++round) QCoreApplication::sendPostedEvents();
    print({{"quit", {{"handoff", handoff ? json(handoff->toStdString()) : json()}}}});
  });

  // Declared before the window and the probe, which are built with a reference to it. Locals are
  // destroyed in reverse order, so the probe goes first, then the window, then the messenger.
  channels::Messenger messenger;
  MainHostWindow window(messenger, startPlaceholder, {paths, {}, true});
  if (!testDisplays.isEmpty()) {
    // Set before the window is shown and before the probe exists, so no driver request can see the
    // real displays first.
    dynamic_cast<screenshot::X11ScreenCaptureProvider&>(window.screenshotBridge->captureProvider())
        .setTestDisplays(testDisplays);
  }
  window.show();
  delegate.applicationDidFinishLaunching();
  Probe probe(messenger, window, delegate);
  const bool x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
  // Printed once the probe has its handlers in place, so a driver that waits for it misses no
  // later host call. Input sent earlier stays in the pipe until exec runs the notifier. The window
  // id is given only under xcb, where it is an X11 window id, and is null elsewhere.
  print({{"ready", true},
         {"pid", static_cast<long long>(::getpid())},
         {"window", x11 ? json(static_cast<unsigned long long>(window.winId())) : json()}});
  return QApplication::exec();
}
