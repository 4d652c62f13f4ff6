// The desktop portal's file chooser behind the file selection gateway: a fake portal on a
// private session bus answers the chooser's calls; without one, Qt's dialog opens in the home
// folder.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/files/portal_dialogs.hpp>
#include <pelvane/ui/files/quick_dialogs.hpp>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "gui_application.hpp"

namespace {

using namespace pelvane::ui;

// Missing tools skip the test, or fail it under CI=true.
#define UNAVAILABLE(why)                               \
    do {                                               \
        if (qgetenv("CI") == "true") FAIL() << (why);  \
        GTEST_SKIP() << (why);                         \
    } while (false)

// A dbus-daemon of the test's own, and the connection of this process to it.
class PrivateBus {
public:
    // Qt keeps connections by name for the whole process, so this one is dropped explicitly. The
    // portal is a client of the daemon and is therefore stopped before it.
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus(QStringLiteral("pelvane-portal-test"));
        stop(portal);
        stop(daemon);
    }
    bool start() {
        // With --nofork the daemon stays this QProcess's own child, so stop() can end it.
        // --print-address makes it write its address to standard output, which is read below.
        daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
        if (!daemon.waitForStarted() || !daemon.waitForReadyRead(10000)) return false;
        // readLine keeps the line break, which must not become part of the address handed to
        // connectToBus and to the portal's environment.
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        return !address.isEmpty();
    }
    // Needs a successful start(), since the address is empty before that. The name must match the
    // one the destructor disconnects.
    QDBusConnection connection() const {
        return QDBusConnection::connectToBus(address, QStringLiteral("pelvane-portal-test"));
    }
    // The fake portal answering with `folder` and `files`; false when it did not come up.
    bool startPortal(const QString& folder, const QStringList& files) {
        // Starts from the full system environment and replaces only the bus address, so the portal
        // registers on the private bus instead of the user's session.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        portal.setProcessEnvironment(env);
        portal.start(QStringLiteral("/usr/bin/python3"), QStringList{PELVANE_FAKE_FILE_CHOOSER, folder} + files);
        if (!portal.waitForStarted()) return false;
        // Output can arrive in pieces, so it is collected before the marker is searched for. The
        // ten seconds start again with each piece; silence for that long, or the process ending,
        // leaves the loop.
        while (portal.waitForReadyRead(10000)) {
            output += portal.readAll();
            if (output.contains("portal ready")) return true;
        }
        return false;
    }
    // The OpenFile calls the portal printed so far.
    QList<QJsonObject> calls() {
        // Does not wait: it takes what has arrived and parses the whole buffer again, so each
        // result also contains the calls of earlier results.
        output += portal.readAll();
        QList<QJsonObject> out;
        // Call lines are JSON objects and start with a brace, which leaves out markers such as
        // "portal ready".
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith('{')) out << QJsonDocument::fromJson(line).object();
        return out;
    }
    // Waits after the kill so that the process has ended before the caller goes on. A process that
    // never started or was already stopped returns at once, so stopping twice is fine.
    static void stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        p.kill();
        p.waitForFinished();
    }

    QProcess daemon;
    QProcess portal;
    QString address;
    // Everything the portal has printed since its start. It is never cleared, because the ready
    // marker, the call lines and the cancel acknowledgement are all looked up in it.
    QByteArray output;
};

TEST(PortalDialogs, NamesAndPaths) {
    // The parent is named by "x11:" and the window id in hexadecimal without 0x. Another platform
    // or a zero id gives an empty string.
    EXPECT_EQ(files::portalParentWindow("xcb", 0x3a00007), "x11:3a00007");
    EXPECT_EQ(files::portalParentWindow("offscreen", 0x3a00007), "");
    EXPECT_EQ(files::portalParentWindow("xcb", 0), "");
    // Percent escapes are decoded, so "%20" becomes a space. The https address names no local file
    // and is dropped, and the order of the others is kept.
    EXPECT_EQ(files::localPathsOfUris({"file:///home/a/b%20c.txt", "https://example.invalid/x", "file:///tmp/d"}),
              QStringList({"/home/a/b c.txt", "/tmp/d"}));
}

// Runs one gateway through four situations in turn: files chosen, a folder chosen, a cancel, and a
// bus whose portal has gone.
TEST(PortalDialogs, ThePortalsChoicesReachTheSelection) {
    client_test_application();
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) UNAVAILABLE("dbus-daemon is not installed");
    // Probes the modules with the same interpreter that startPortal() runs.
    if (QProcess::execute("/usr/bin/python3", {"-c", "import dbus, gi"}) != 0) UNAVAILABLE("python3-dbus or python3-gi missing");
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    QTemporaryDir dir;
    const QString folder = dir.filePath("Holiday photos");
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList chosen;
    for (const auto& [name, bytes] : {std::pair{"a.txt", "12345"}, std::pair{"b c.bin", "123"}}) {
        // Declared inside the loop, so each file is closed and flushed before the next one and
        // before the portal starts. The sizes on disk are then 5 and 3.
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        chosen << file.fileName();
    }
    ASSERT_TRUE(bus.startPortal(folder, chosen)) << bus.output.toStdString();

    QQmlEngine engine;
    QQuickWindow window;
    window.resize(640, 480);
    window.show();
    // Both presenters get the same lookup, so the fallback dialog shows the same texts as the
    // portal's chooser.
    const files::DialogTextsLookup texts = [] { return files::DialogTexts{"Dateien", "Ordner", "Abbrechen", "de"}; };
    files::QuickDialogPresenter qt(engine, &window, texts);
    // The Qt presenter is handed over as the fallback and is declared first, so it outlives this
    // one.
    files::PortalDialogPresenter portal(bus.connection(), qt, &window, texts);
    pelvane::channels::Messenger messenger;
    files::NativeFileSelectionGateway gateway(messenger.ui(), &portal);

    std::optional<Outcome<QList<models::SelectedFileMetadata>>> picked;
    gateway.selectFiles([&](auto r) { picked = r; });
    // The answer comes from another process over the bus, so the event loop has to run until it
    // arrives.
    ASSERT_TRUE(spin_until([&] { return picked.has_value(); }));
    EXPECT_EQ(qt.currentDialog(), nullptr);  // the portal answered: no dialog of Qt's
    ASSERT_TRUE(picked->ok());
    ASSERT_EQ(picked->value().size(), 2);
    EXPECT_EQ(picked->value()[0].displayName, "a.txt");
    EXPECT_EQ(picked->value()[0].size, 5);
    EXPECT_EQ(picked->value()[1].displayName, "b c.bin");
    EXPECT_EQ(picked->value()[1].size, 3);

    std::optional<Outcome<std::optional<QList<models::SelectedFileMetadata>>>> chosen_folder;
    gateway.selectDirectory([&](auto r) { chosen_folder = r; });
    ASSERT_TRUE(spin_until([&] { return chosen_folder.has_value(); }));
    ASSERT_TRUE(chosen_folder->ok() && chosen_folder->value().has_value());
    EXPECT_EQ(chosen_folder->value()->front().displayName, "Holiday photos");
    EXPECT_TRUE(chosen_folder->value()->front().isDirectory);

    // What the portal was asked: several files, then one folder, titled in the UI's language.
    const QList<QJsonObject> calls = bus.calls();
    // Guards the indexing below. The calls are in printed order, so the first is the file request
    // and the second the folder request.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0]["title"].toString(), "Dateien");
    EXPECT_EQ(calls[0]["options"].toObject()["multiple"].toBool(), true);
    EXPECT_EQ(calls[0]["options"].toObject()["directory"].toBool(), false);
    EXPECT_EQ(calls[1]["title"].toString(), "Ordner");
    EXPECT_EQ(calls[1]["options"].toObject()["directory"].toBool(), true);
    EXPECT_EQ(calls[1]["options"].toObject()["multiple"].toBool(), false);
    for (const QJsonObject& call : calls) {
        EXPECT_TRUE(call["options"].toObject()["handle_token"].toString().startsWith("pelvane"));
        EXPECT_EQ(call["parent_window"].toString(), "");  // offscreen: no X window to name
    }

    // A cancelled chooser selects nothing.
    bus.portal.write("cancel\n");
    // Waits for the portal to confirm the line, since otherwise the next chooser call could reach
    // it before the cancel is armed. append() returns the whole buffer, so a confirmation split
    // over two reads is still found.
    ASSERT_TRUE(spin_until([&] { return bus.output.append(bus.portal.readAll()).contains("cancel armed"); }));
    picked.reset();
    gateway.selectFiles([&](auto r) { picked = r; });
    ASSERT_TRUE(spin_until([&] { return picked.has_value(); }));
    EXPECT_TRUE(picked->ok() && picked->value().isEmpty());
    EXPECT_EQ(qt.currentDialog(), nullptr);

    // Without a portal on the bus: Qt's dialog, in the home folder, in the UI's language.
    PrivateBus::stop(bus.portal);
    picked.reset();
    gateway.selectFiles([&](auto r) { picked = r; });
    // Waits for the dialog instead of the answer, which cannot come until the dialog is rejected
    // below.
    ASSERT_TRUE(spin_until([&] { return qt.currentDialog() != nullptr; }));
    QObject* dialog = qt.currentDialog();
    EXPECT_STREQ(dialog->metaObject()->className(), "QQuickFileDialog");
    EXPECT_EQ(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(QDir::homePath()));
    EXPECT_EQ(dialog->property("title").toString(), "Dateien");
    EXPECT_EQ(dialog->property("rejectLabel").toString(), "Abbrechen");
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(spin_until([&] { return picked.has_value(); }));
    EXPECT_TRUE(picked->ok() && picked->value().isEmpty());
}

}  // namespace
