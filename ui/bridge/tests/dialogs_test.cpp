// The Qt Quick open panels behind the file selection gateway, offscreen.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/files/quick_dialogs.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "gui_application.hpp"

namespace {

using namespace pelvane::ui;


// Opens the real panels over a live window. Each request goes in through the gateway, the test
// rejects the dialog that appears, and the answer comes back through the callback while the event
// loop runs.
TEST(QuickDialogs, PickersAnswerThroughTheGateway) {
    client_test_application();
    QTemporaryDir dir;
    QFile file(dir.path() + "/picked.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    file.close();
    QQmlEngine engine;
    QQuickWindow window;
    window.resize(640, 480);
    window.show();
    // Declared after the engine and the window it is given, and before the gateway that points to
    // it, so destruction runs in the opposite order and none of them outlives what it uses.
    files::QuickDialogPresenter dialogs(engine, &window);
    pelvane::channels::Messenger messenger;
    pelvane::ui::testing::TestHost host(messenger, {false, {}});
    files::NativeFileSelectionGateway gateway(messenger.ui(), &dialogs);

    // The panels are Qt Quick dialogs over the window; cancelling answers nothing chosen.
    std::optional<Outcome<QList<models::SelectedFileMetadata>>> picked;
    // The outer optional stays empty until the callback has run, which tells "no answer yet" apart
    // from "answered with an empty list".
    gateway.selectFiles([&](Outcome<QList<models::SelectedFileMetadata>> r) { picked = r; });
    // The dialog must exist as soon as the call returns, without a turn of the event loop. The
    // assertion also guards the dereferences below.
    ASSERT_NE(dialogs.currentDialog(), nullptr);
    EXPECT_STREQ(dialogs.currentDialog()->metaObject()->className(), "QQuickFileDialog");
    EXPECT_TRUE(dialogs.currentDialog()->property("visible").toBool());
    // Invoked by name through the meta-object, so the test needs no header for the dialog's class.
    QMetaObject::invokeMethod(dialogs.currentDialog(), "reject");
    ASSERT_TRUE(spin_until([&] { return picked.has_value(); }));
    EXPECT_TRUE(picked->ok() && picked->value().isEmpty());

    std::optional<Outcome<std::optional<QList<models::SelectedFileMetadata>>>> folder;
    gateway.selectDirectory([&](auto r) { folder = r; });
    ASSERT_NE(dialogs.currentDialog(), nullptr);
    EXPECT_STREQ(dialogs.currentDialog()->metaObject()->className(), "QQuickFolderDialog");
    QMetaObject::invokeMethod(dialogs.currentDialog(), "reject");
    ASSERT_TRUE(spin_until([&] { return folder.has_value(); }));
    // A cancelled folder request answers with an empty inner optional, where a cancelled file
    // request answers with an empty list.
    EXPECT_TRUE(folder->ok() && !folder->value().has_value());
}

// What the gateway makes of the chosen paths.
class Chosen final : public files::DialogPresenter {
public:
    // These are plain values, not optionals, so this presenter never reports a cancel: even an
    // empty string arrives as a chosen path.
    QStringList files;
    QString folder;
    // Answers before returning, so the selection calls below can be checked without running the
    // event loop.
    void openFiles(std::function<void(std::optional<QStringList>)> done) override { done(files); }
    void openFolder(std::function<void(std::optional<QString>)> done) override { done(folder); }
};

TEST(QuickDialogs, ChosenPathsBecomeSelectionEntries) {
    client_test_application();
    QTemporaryDir dir;
    QFile file(dir.path() + "/picked.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    // Closing flushes the five buffered bytes, so the length read for the entry below is 5.
    file.close();
    pelvane::channels::Messenger messenger;
    Chosen chosen;
    files::NativeFileSelectionGateway gateway(messenger.ui(), &chosen);

    chosen.files = {file.fileName()};
    std::optional<Outcome<QList<models::SelectedFileMetadata>>> picked;
    gateway.selectFiles([&](auto r) { picked = r; });
    ASSERT_TRUE(picked && picked->ok());
    ASSERT_EQ(picked->value().size(), 1);
    EXPECT_EQ(picked->value()[0].displayName, "picked.txt");
    EXPECT_EQ(picked->value()[0].size, 5);
    EXPECT_FALSE(picked->value()[0].isDirectory);

    chosen.files = {dir.path() + "/vanished"};
    // Cleared so that the answer checked next can only come from the second call.
    picked.reset();
    gateway.selectFiles([&](auto r) { picked = r; });
    ASSERT_TRUE(picked.has_value());
    EXPECT_FALSE(picked->ok());  // a length that cannot be read fails the call

    // The expected name is the last non-empty component of the path: "/a//b/" gives "b" despite
    // the doubled and trailing slashes. "/" has no such component, and its empty name marks the
    // case that must count as nothing chosen.
    const std::pair<QString, QString> folders[] = {{"/", ""}, {"/Volumes/Disk", "Disk"}, {"/a//b/", "b"}};
    for (const auto& [path, name] : folders) {
        SCOPED_TRACE(path.toStdString());
        chosen.folder = path;
        std::optional<Outcome<std::optional<QList<models::SelectedFileMetadata>>>> folder;
        gateway.selectDirectory([&](auto r) { folder = r; });
        ASSERT_TRUE(folder && folder->ok());
        if (name.isEmpty()) {
            EXPECT_FALSE(folder->value().has_value());
            continue;
        }
        ASSERT_TRUE(folder->value().has_value());
        EXPECT_EQ(folder->value()->front().displayName, name);
        EXPECT_EQ(folder->value()->front().size, 0);
        EXPECT_TRUE(folder->value()->front().isDirectory);
    }

    // Only file and folder entries are bookmarked; none at all makes no host call.
    QStringList host_lines;
    pelvane::ui::testing::TestHost host(messenger, {false, [&](const QString& l) { host_lines << l; }});
    models::SelectedFileMetadata text;
    text.path = "/staged/text";
    // The text entry has a path as well, so having a path is not enough to be bookmarked.
    text.isText = true;
    std::optional<Outcome<QList<models::SelectedFileMetadata>>> prepared;
    gateway.prepareForSend({text}, [&](auto r) { prepared = r; });
    ASSERT_TRUE(spin_until([&] { return prepared.has_value(); }));
    EXPECT_TRUE(host_lines.isEmpty());
    prepared.reset();
    models::SelectedFileMetadata photo;
    photo.path = "/home/a/photo.jpg";
    // Only the photo's path reaches the host, yet both entries must come back in the answer.
    gateway.prepareForSend({text, photo}, [&](auto r) { prepared = r; });
    ASSERT_TRUE(spin_until([&] { return prepared.has_value(); }));
    EXPECT_EQ(host_lines, QStringList{R"(host pelvane/desktop bookmarkSendSources {"paths":["/home/a/photo.jpg"]})"});
    EXPECT_EQ(prepared->value().size(), 2);
}

}  // namespace
