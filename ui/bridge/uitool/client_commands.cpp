// pelvane-uitool engine | receive-init | device-name: the engine client in one process, driven
// line by line from stdin, with the in-process test host.

#include "command.hpp"

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/bridge/engine_api.hpp>
#include <pelvane/ui/device/device_name.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/platform/directories.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>

namespace {

using pelvane::devtool::Args;
using namespace pelvane::ui;
using namespace pelvane::ui::models;

// Writes one line as UTF-8 and flushes it at once. Without the flush, stdout going into a pipe is
// buffered in blocks, and a driver waiting for an answer before sending its next line would wait
// forever.
void out(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

template <typename E>
QString enum_name(E value) {
    // valueToKey returns null for a value the enum does not name, which turns into an empty string
    // here. E has to be registered with Qt's meta-object system, or fromType does not compile.
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value)));
}

template <typename E>
std::optional<E> parse_enum(const QString& name) {
    bool ok = false;
    const int value = QMetaEnum::fromType<E>().keyToValue(name.toLatin1().constData(), &ok);
    // The ok flag decides, not the number: keyToValue reports an unknown key as -1, which an enum
    // could also hold as a real value. The match is case-sensitive.
    if (!ok) return std::nullopt;
    return static_cast<E>(value);
}

// An empty list prints as "-" so that each key=value field of the snapshot line keeps a visible
// value.
QString ids(const QStringList& list) { return list.isEmpty() ? QString("-") : list.join(','); }

struct Options {
    QString support;
    std::optional<QString> downloads;  // "" = no downloads directory
    QString discovery = "host";
    QString locale;
};

// Reads flag and value pairs; --support and --downloads must both be present, though either value
// may be empty. A repeated flag keeps its last value. With discovery_allowed false, --discovery
// falls through to the last branch and is refused like an unknown flag.
std::optional<Options> parse_options(const Args& args, bool discovery_allowed) {
    Options o;
    bool support = false, downloads = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A flag at the end without a value fails the whole parse. With "--support /a
        // --downloads", i is 2 and the size is 3, so nullopt is returned before args[++i] could
        // read past the end.
        if (i + 1 >= args.size()) return std::nullopt;
        const std::string& flag = args[i];
        const QString value = QString::fromStdString(args[++i]);
        if (flag == "--support") {
            o.support = value;
            support = true;
        } else if (flag == "--downloads") {
            o.downloads = value;
            downloads = true;
        } else if (flag == "--discovery" && discovery_allowed && (value == "none" || value == "host")) {
            o.discovery = value;
        } else if (flag == "--locale") {
            o.locale = value;
        } else {
            return std::nullopt;
        }
    }
    if (!support || !downloads) return std::nullopt;
    return o;
}

// Hands the two directories over through the process environment, so it has to run before the
// engine environment or the platform directories are looked up. Dereferencing downloads relies on
// parse_options having refused options without it.
void apply_environment(const Options& o) {
    qputenv("PELVANE_SUPPORT_DIR", o.support.toLocal8Bit());
    qputenv("PELVANE_DOWNLOADS_DIR", o.downloads->toLocal8Bit());
}

QCoreApplication& application() {
    // QCoreApplication keeps references to argc and argv for its whole life, so they are static
    // like the object itself and are initialised before it.
    static int argc = 1;
    static char name[] = "pelvane-uitool";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// ---- engine ----

class EngineSession : public QObject {
public:
    // The initialisers build on each other: the host and the environment use m_messenger, and the
    // controller uses m_api and m_files. The body then turns controller signals into "event"
    // lines, which can appear between a command and its result.
    EngineSession(const Options& options)
        : m_host(m_messenger, {options.discovery == "host", out}),
          m_api(environment(options)),
          m_files(m_messenger.ui(), nullptr),
          m_controller(m_api, m_files) {
        using shell::AppShellController;
        connect(&m_controller, &AppShellController::transferCompleted, this,
                [](const TransferTask& t) { out("event completed " + t.transferId); });
        connect(&m_controller, &AppShellController::transferFailed, this, [](const TransferTask& t) {
            out("event failed " + t.transferId + " code=" + t.errorCode.value_or("none"));
        });
        connect(&m_controller, &AppShellController::skippedCompletion, this,
                [](const TransferTask& t) { out("event skipped " + t.transferId); });
        connect(&m_controller, &AppShellController::clipboardCompletion, this,
                [](const TransferTask& t) { out("event clipboard " + t.transferId); });
        connect(&m_controller, &AppShellController::incomingNotification, this,
                [](const IncomingNotificationEvent& e) {
                    out(QString("event incoming %1 %2 peer=%3 items=%4")
                            .arg(enum_name(e.kind), e.transferId, e.peerName)
                            .arg(e.itemCount));
                });
        // Prints messages that belong to no command. It stays silent while a command is open,
        // because that command's result line carries the message, and when the text has not
        // changed. While m_quiet is set the text is still remembered but not printed.
        connect(&m_controller, &AppShellController::changed, this, [this] {
            // A command's message is printed with its result.
            if (m_commands > 0) return;
            const QString message = m_controller.message();
            if (message == m_lastMessage) return;
            m_lastMessage = message;
            if (!m_quiet) out("message " + (message.isEmpty() ? QString("none") : message));
        });
    }

    void start() {
        // Messages during the start-up are muted, because the ready or failed line sums it up. The
        // callback then stores the current message as the last one, so a later changed signal does
        // not print it again.
        m_quiet = true;
        m_controller.initialize([this] {
            m_quiet = false;
            m_lastMessage = m_controller.message();
            if (m_controller.hasSnapshot()) {
                m_started = true;
                const auto& s = *m_controller.snapshot();
                out(QString("ready device_id=%1 port=%2 version=%3")
                        .arg(s.localDeviceId)
                        .arg(s.listenerPort)
                        .arg(m_controller.engineVersion()));
            } else {
                out("failed message=" + m_controller.message());
            }
            // Releases the lines that arrived during the start-up. This happens after a failure
            // too, so the driver can still send retry-start or quit.
            next();
        });
        // Counts the start-up as a line in progress: input is collected in m_lines, but nothing
        // runs until the callback calls next().
        m_busyLine = true;
        m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

    // Success means that a start-up has worked at least once, whether the first or a retry-start.
    // Later failed commands do not change it.
    int exitCode() const { return m_started ? 0 : 1; }

private:
    // Called while m_api is being constructed, so it may use m_messenger but none of the members
    // declared after m_api. An empty locale keeps the lookup that the standard environment brings
    // along.
    bridge::EngineEnvironment environment(const Options& options) {
        auto env = bridge::EngineEnvironment::standard(m_messenger.ui());
        const QString locale = options.locale;
        if (!locale.isEmpty()) env.systemLocaleName = [locale] { return locale; };
        env.debug = [](const QString& line) { out("debug " + line); };
        return env;
    }

    void readInput() {
        char buffer[65536];
        // One read per activation is enough: the notifier fires again as long as data is left in
        // stdin.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so the notifier would fire without
            // pause if it were left enabled. A read error is handled as end of input as well.
            m_notifier->setEnabled(false);
            m_eof = true;
        } else {
            // Bytes are collected until a newline and decoded only as a whole line, so a UTF-8
            // character split between two reads stays intact. For example, "refr" followed by
            // "esh\nsnap" queues "refresh" and keeps "snap" for the next read.
            m_partial.append(buffer, n);
            qsizetype at;
            while ((at = m_partial.indexOf('\n')) >= 0) {
                m_lines.push_back(QString::fromUtf8(m_partial.left(at)));
                m_partial.remove(0, at + 1);
            }
        }
        // While a line is still being answered, its callback calls next(). Otherwise this call
        // starts the new lines, or ends the program if the input is over.
        if (!m_busyLine) next();
    }

    // One line at a time: the next is read after the previous one has answered.
    void next() {
        // Clears the busy mark, then runs lines until one has to wait. Immediate lines such as
        // snapshot leave the mark clear and the loop goes on. An answer given during the call
        // re-enters next(), which is harmless because the loop tests the queue and the mark again
        // each time.
        m_busyLine = false;
        while (!m_lines.empty() && !m_busyLine) {
            const QString line = m_lines.front();
            m_lines.pop_front();
            run(line);
        }
        // The program ends only when the input is closed, the queue is empty and no line is
        // waiting, so piped commands are still worked off after end of input.
        if (m_lines.empty() && m_eof && !m_busyLine) QCoreApplication::exit(exitCode());
    }

    // Builds the callback for commands that answer with a bool. It closes the command's count,
    // prints the result and stores the message so that changed does not repeat it. The follow-up
    // comes last, because it may start the next line, whose output must come after this result.
    std::function<void(bool)> result_printer(std::function<void()> then = {}) {
        return [this, then](bool ok) {
            --m_commands;
            // Both texts go into one arg call, which fills the placeholders in a single pass. A
            // message that itself contains "%1" is therefore printed as it is.
            out(QString("result %1 message=%2")
                    .arg(ok ? "true" : "false", m_controller.message().isEmpty() ? QString("none") : m_controller.message()));
            m_lastMessage = m_controller.message();
            if (then) then();
        };
    }

    // Issues one command; `done` runs once it has answered. False for an unknown command.
    bool issue(const QString& verb, const QString& rest, const QStringList& words, std::function<void()> done) {
        // Counted before the call, so that changed signals raised while the command is being
        // issued are already held back. If the command is refused, no callback will run, so the
        // count is taken back here.
        ++m_commands;
        if (issueCommand(verb, rest, words, std::move(done))) return true;
        --m_commands;
        return false;
    }

    bool issueCommand(const QString& verb, const QString& rest, const QStringList& words, std::function<void()> done) {
        // The callback gets a copy of done, since the send branch still needs the original for its
        // own callback.
        auto print = result_printer(done);
        auto need = [&](qsizetype n) { return words.size() == n; };
        // Needs the device id and at least one path. Paths come from splitting at spaces, so a
        // path containing a space arrives as several entries.
        if (verb == "send" && words.size() >= 3) {
            QList<SelectedFileMetadata> entries;
            for (qsizetype i = 2; i < words.size(); ++i) {
                QFileInfo info(words[i]);
                SelectedFileMetadata e;
                e.path = info.absoluteFilePath();
                e.displayName = info.fileName();
                e.isDirectory = info.isDir();
                // A directory is given size 0, because the size reported for a directory is not
                // that of its contents and depends on the system.
                e.size = info.isDir() ? 0 : info.size();
                entries.push_back(e);
            }
            DashboardDevice device;
            device.deviceId = words[1];
            // This answer carries a task instead of a bool, so result_printer does not fit. The
            // callback has to do the same bookkeeping itself: lower the count, store the message,
            // then call done.
            m_controller.sendSelection(device, entries, [this, done](std::optional<TransferTask> task) {
                --m_commands;
                const QString message = m_controller.message();
                out(QString("result %1%2 message=%3")
                        .arg(task ? "true" : "false", task ? " transfer=" + task->transferId : QString(),
                             message.isEmpty() ? QString("none") : message));
                m_lastMessage = message;
                if (done) done();
            });
            return true;
        }
        if (verb == "decide" && need(3)) {
            auto action = parse_enum<IncomingAction>(words[2]);
            if (!action) return false;
            // Only the id is filled in; the other fields keep their defaults. The conflict,
            // control, retry and delete commands build their arguments the same way, without
            // looking the entry up in the snapshot.
            IncomingOffer offer;
            offer.transferId = words[1];
            m_controller.decideIncoming(offer, *action, ConflictPolicy::ask, print);
            return true;
        }
        if (verb == "conflict" && need(3)) {
            auto decision = parse_enum<ConflictDecision>(words[2]);
            if (!decision) return false;
            ConflictRequest request;
            request.conflictId = words[1];
            m_controller.decideConflict(request, *decision, print);
            return true;
        }
        if (verb == "control" && need(3)) {
            auto action = parse_enum<TransferControlAction>(words[2]);
            if (!action) return false;
            TransferTask task;
            task.transferId = words[1];
            m_controller.control(task, *action, print);
            return true;
        }
        if ((verb == "retry" || verb == "delete") && need(2)) {
            TransferTask task;
            task.transferId = words[1];
            if (verb == "retry")
                m_controller.retry(task, print);
            else
                m_controller.deleteRecord(task, print);
            return true;
        }
        if (verb == "clear" && need(2)) {
            auto direction = parse_enum<TransferDirection>(words[1]);
            if (!direction) return false;
            m_controller.clearRecords(*direction, print);
            return true;
        }
        // A third word other than on or off matches no branch and reaches the final return false,
        // which the caller reports as a usage error.
        if (verb == "rule" && need(3) && (words[2] == "on" || words[2] == "off")) {
            m_controller.setAutoReceiveRule(words[1], words[2] == "on", print);
            return true;
        }
        if (verb == "unblock" && need(2)) {
            m_controller.unblockDevice(words[1], print);
            return true;
        }
        // Takes the text after the verb unchanged instead of the split words, and so does rename.
        // "rename My  Laptop" keeps both spaces in the name.
        if (verb == "add") {
            m_controller.addFallbackConnection(rest, print);
            return true;
        }
        if (verb == "rename") {
            m_controller.updateLocalDeviceName(rest, print);
            return true;
        }
        if (verb == "refresh" && need(1)) {
            m_controller.refresh(print);
            return true;
        }
        return false;
    }

    // Splits the line in two ways: rest is the raw text after the first space, words drops
    // repeated spaces. A branch that finishes later sets m_busyLine and arranges for next() to be
    // called; the others return with the mark clear so that the loop continues.
    void run(const QString& line) {
        const int space = line.indexOf(' ');
        const QString verb = space < 0 ? line : line.left(space);
        const QString rest = space < 0 ? QString() : line.mid(space + 1);
        const QStringList words = line.split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty()) return;
        if (verb == "quit") {
            QCoreApplication::exit(exitCode());
            // exit() only asks the event loop to stop once control returns to it. The busy mark
            // keeps the loop in next() from running lines queued behind quit. Commands still open
            // are not waited for.
            m_busyLine = true;
            return;
        }
        if (verb == "snapshot") {
            printSnapshot();
            return;
        }
        // Issues the same command again without waiting for the first answer, to run two at once.
        // With "twice refresh", m_commands rises to 2 and two result lines follow. Only commands
        // known to issueCommand work here, so "twice snapshot" gives a usage error.
        if (verb == "twice") {
            const int inner = rest.indexOf(' ');
            const QString inner_verb = inner < 0 ? rest : rest.left(inner);
            const QString inner_rest = inner < 0 ? QString() : rest.mid(inner + 1);
            const QStringList inner_words = rest.split(' ', Qt::SkipEmptyParts);
            m_busyLine = true;
            if (!issue(inner_verb, inner_rest, inner_words, [this] { next(); })) {
                usage(line);
                next();
                return;
            }
            // The second call gets no follow-up: the first answer alone resumes the input. The
            // inner command has already been accepted once with the same words, so its return
            // value is not needed.
            issue(inner_verb, inner_rest, inner_words, {});
            return;
        }
        // Feeds one discovery event, given as JSON, straight into the engine client. It prints no
        // result and does not hold up the next line.
        if (verb == "discover") {
            auto event = testing::fromJson(rest);
            if (!event) {
                usage(line);
                return;
            }
            m_api.addDiscoveryEvent(*event);
            return;
        }
        if (verb == "discover-file" && words.size() == 2) {
            QFile file(words[1]);
            if (!file.open(QIODevice::ReadOnly)) {
                out("error cannot read " + words[1]);
                return;
            }
            const QList<QByteArray> lines = file.readAll().split('\n');
            // Expects one JSON event per line. Blank lines and lines that do not parse are skipped
            // without a message, and the rest are still added in file order.
            for (const auto& l : lines) {
                if (l.trimmed().isEmpty()) continue;
                if (auto event = testing::fromJson(QString::fromUtf8(l))) m_api.addDiscoveryEvent(*event);
            }
            return;
        }
        if (verb == "network-changed" && words.size() == 1) {
            m_busyLine = true;
            // Holds back further lines until the handling has finished, but prints no result. It
            // is not counted in m_commands, so a message changed by it appears as a message line.
            m_controller.handleNetworkChanged([this] { next(); });
            return;
        }
        if (verb == "details" && words.size() == 2) {
            const QString id = words[1];
            auto stream = m_controller.watchTransferDetails(id);
            // The stream pointer is kept for the rest of the session, since the snapshots arrive
            // after this function has returned. For the same reason the callbacks capture the id
            // by value. Watching does not block the input, so details lines may mix with later
            // output.
            m_details.push_back(stream);
            stream->listen({[id](const TransferDetailSnapshot& d) {
                                out(QString("details %1 items=%2 omitted=%3 completed=%4")
                                        .arg(id)
                                        .arg(d.items.size())
                                        .arg(d.omittedItems)
                                        .arg(d.completedItems));
                            },
                            [](const Failure&) {}, [id] { out("details-end " + id); }});
            return;
        }
        // Repeats the initialisation in the same process with the same controller, muted like the
        // first one. A success sets m_started, so the exit code becomes 0 even though the first
        // attempt failed.
        if (verb == "retry-start" && words.size() == 1) {
            m_busyLine = true;
            m_quiet = true;
            m_controller.initialize([this] {
                m_quiet = false;
                m_lastMessage = m_controller.message();
                if (m_controller.hasSnapshot()) {
                    m_started = true;
                    const auto& s = *m_controller.snapshot();
                    out(QString("ready device_id=%1 port=%2 version=%3")
                            .arg(s.localDeviceId)
                            .arg(s.listenerPort)
                            .arg(m_controller.engineVersion()));
                } else {
                    out("failed message=" + m_controller.message());
                }
                next();
            });
            return;
        }
        // Set before issuing: if the command answers within the call, its next() clears the mark,
        // and setting it afterwards would block the input for good.
        m_busyLine = true;
        if (!issue(verb, rest, words, [this] { next(); })) {
            usage(line);
            // A refused command never calls next(), so the mark is cleared here and the loop that
            // called run() goes on with the next line.
            m_busyLine = false;
        }
    }

    void usage(const QString& line) { out("error usage: " + line); }

    void printSnapshot() {
        if (!m_controller.hasSnapshot()) {
            out("snapshot none");
            return;
        }
        const auto& s = *m_controller.snapshot();
        QStringList devices, offers, conflicts, transfers;
        for (const auto& d : s.devices) devices << d.deviceId;
        for (const auto& o : s.pendingOffers) offers << o.transferId;
        for (const auto& c : s.conflicts) conflicts << c.conflictId;
        for (const auto& t : s.transfers) transfers << t.transferId + ":" + enum_name(t.status);
        // The revision fills %1 first, then the five texts fill %2 to %6 in one pass, so ids
        // containing a percent sign are not taken for placeholders. Each transfer is printed as
        // id:status.
        out(QString("snapshot revision=%1 discovery=%2 devices=%3 offers=%4 conflicts=%5 transfers=%6")
                .arg(s.revision)
                .arg(enum_name(s.discoveryStatus), ids(devices), ids(offers), ids(conflicts), ids(transfers)));
    }

    // The order of these members matters: they are constructed from top to bottom and destroyed in
    // reverse. The messenger therefore outlives the host, client and gateway built on it, and the
    // controller goes before the client and gateway it uses.
    pelvane::channels::Messenger m_messenger;
    testing::TestHost m_host;
    bridge::NativeEngineApi m_api;
    files::NativeFileSelectionGateway m_files;
    shell::AppShellController m_controller;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_partial;
    std::deque<QString> m_lines;
    std::vector<StreamPtr<TransferDetailSnapshot>> m_details;
    bool m_busyLine = false;
    bool m_eof = false;
    bool m_started = false;
    bool m_quiet = false;
    int m_commands = 0;  // issued and not answered
    QString m_lastMessage;
};

int run_engine(const Args& args) {
    constexpr std::string_view usage =
        "engine --support DIR --downloads DIR [--discovery none|host] [--locale TAG]";
    auto options = parse_options(args, true);
    if (!options) return pelvane::devtool::usage_error(usage);
    apply_environment(*options);
    // The application object has to exist before the session, whose socket notifier needs Qt's
    // event handling. The exit code comes from the exit() calls inside the session.
    application();
    EngineSession session(*options);
    session.start();
    return QCoreApplication::exec();
}

// ---- receive-init ----

int run_receive_init(const Args& args) {
    constexpr std::string_view usage = "receive-init --support DIR --downloads DIR [--locale TAG]";
    auto options = parse_options(args, false);
    if (!options) return pelvane::devtool::usage_error(usage);
    apply_environment(*options);
    application();
    pelvane::channels::Messenger messenger;
    // Unlike in the engine command, the host gets false for discovery and no output function.
    testing::TestHost host(messenger, {false, {}});
    files::ReceivePreferences preferences;
    preferences.setHost(&messenger.ui());
    const QString locale = options->locale;
    // Works like the locale option of the engine command: an empty value falls back to the
    // system's locale.
    preferences.setSystemLocale([locale] { return locale.isEmpty() ? platform::systemLocaleName() : locale; });
    const auto downloads = platform::downloadsDirectory();
    // Checked before the event loop starts, so a plain return is enough here.
    if (!downloads) {
        out("failed message=receive_directory_unavailable");
        return 1;
    }
    int code = 0;
    // The callback refers to code and preferences on this stack frame. That holds because exec()
    // below keeps the function running until the callback calls exit().
    preferences.initialize(platform::applicationSupportDirectory(), *downloads, [&](Outcome<QString> directory) {
        if (!directory.ok()) {
            out("failed message=" + safeDiagnosticCode(directory.failure()));
            code = 1;
        } else {
            out("receive_directory=" + directory.value());
            out("folder=" + preferences.folderName());
            out("policy=" + enum_name(preferences.conflictPolicy()));
            out(QString("album=") + (preferences.saveMedia() ? "true" : "false"));
            for (const QString& line : preferences.pendingDiagnostics()) out("diagnostic " + line);
        }
        QCoreApplication::exit(code);
    });
    QCoreApplication::exec();
    return code;
}

int run_device_name(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("device-name TAG");
    out(device::generateDeviceName(QString::fromStdString(args[0])));
    return 0;
}

// This constant exists for its side effect: its initialiser registers the three commands during
// static initialisation. They are chained with &&, so a registration that returns false skips
// those after it.
const bool registered =
    pelvane::devtool::register_command({"engine",
                                        "engine --support DIR --downloads DIR [--discovery none|host] [--locale TAG]",
                                        "one engine through the UI's engine client, driven by stdin lines", run_engine}) &&
    pelvane::devtool::register_command({"receive-init", "receive-init --support DIR --downloads DIR [--locale TAG]",
                                        "prepare the receive folder as the start-up does", run_receive_init}) &&
    pelvane::devtool::register_command({"device-name", "device-name TAG", "one generated device name", run_device_name});

}  // namespace
