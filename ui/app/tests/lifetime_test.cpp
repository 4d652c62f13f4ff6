// Pieces of the window that go while their work is in flight: the answer that arrives later
// reaches nothing of them, starts nothing, and cleans up what only they would have used.

#include "fake_engine.hpp"
#include "window_fixture.hpp"

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelvane::app::testing {
namespace {

// A file gateway whose preparation of a send answers when the test says so, with the list
// the test chose (the selection itself when none).
class HeldFiles : public ui::files::FileSelectionGateway {
public:
    void selectFiles(Reply<QList<SelectedFileMetadata>> done) override { done(QList<SelectedFileMetadata>()); }
    void selectMedia(Reply<QList<SelectedFileMetadata>> done) override { done(QList<SelectedFileMetadata>()); }
    void selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> done) override {
        done(std::optional<QList<SelectedFileMetadata>>());
    }
    void prepareForSend(const QList<SelectedFileMetadata>& entries, Reply<QList<SelectedFileMetadata>> done) override {
        const auto list = prepared.value_or(entries);
        if (hold) answer = [done, list] { done(list); };
        else done(list);
    }
    void releasePrepared() override { ++releases; }

    bool hold = false;
    std::optional<QList<SelectedFileMetadata>> prepared;
    std::function<void()> answer;
    int releases = 0;
};

// A screenshot service that keeps its callers' callbacks for the test to answer.
class HeldScreenshot : public ui::desktop::ScreenshotGateway {
public:
    using ScreenshotGateway::ScreenshotGateway;
    void startCapture(bool, bool, const QString&, std::function<void(ui::desktop::ScreenshotCaptureResult)> done) override {
        capture = std::move(done);
    }
    void registerHotkey(const ui::desktop::HotkeyBinding&,
                        std::function<void(ui::desktop::HotkeyRegistrationStatus)> done) override {
        registration = std::move(done);
    }
    void unregisterHotkey(std::function<void()> done) override {
        if (done) done();
    }

    std::function<void(ui::desktop::ScreenshotCaptureResult)> capture;
    std::function<void(ui::desktop::HotkeyRegistrationStatus)> registration;
};

DashboardDevice desk() {
    DashboardDevice d;
    d.deviceId = QString(32, QLatin1Char('a'));
    d.displayName = "Desk";
    d.reachable = true;
    return d;
}

SelectedFileMetadata file(const QString& path) {
    SelectedFileMetadata m;
    m.path = path;
    m.displayName = "notes.txt";
    m.size = 5;
    return m;
}

bool sent(const FakeEngine& engine) {
    return std::any_of(engine.calls.begin(), engine.calls.end(), [](const QString& c) { return c.startsWith("startSend"); });
}

// The controller goes while a send is on its way; its steps still to come must not reach it.
TEST(WindowLifetime, AControllerGoneDuringASendIsNotReached) {
    enum class GoneWhile { hostPrepares, engineSends };
    for (GoneWhile when : {GoneWhile::hostPrepares, GoneWhile::engineSends}) {
        SCOPED_TRACE(when == GoneWhile::hostPrepares ? "while the host prepares" : "while the engine sends");
        FakeEngine engine;
        HeldFiles files;
        auto controller = std::make_unique<ui::shell::AppShellController>(engine, files);
        controller->initialize();
        ASSERT_TRUE(spinUntil([&] { return controller->hasSnapshot(); }));
        bool answered = false;
        if (when == GoneWhile::hostPrepares) {
            files.hold = true;
        } else {
            // The host hands over its own copies, so they are released after the command.
            files.prepared = QList<SelectedFileMetadata>{file("/prepared/notes.txt")};
            engine.holdCommands = true;
        }
        controller->sendSelection(desk(), {file("/home/me/notes.txt")},
                                  [&](std::optional<TransferTask>) { answered = true; });
        if (when == GoneWhile::hostPrepares) ASSERT_TRUE(files.answer);
        else ASSERT_EQ(engine.pendingCommands(), 1u);
        controller.reset();
        if (when == GoneWhile::hostPrepares) {
            files.answer();
            EXPECT_FALSE(sent(engine)) << "a send started for a window that has gone";
        } else {
            engine.release();
        }
        settle(20);
        EXPECT_FALSE(answered);
    }
}

// The shell page goes while the host captures a screenshot or registers a hotkey.
TEST(WindowLifetime, AShellGoneDuringAHostRequestIsNotReached) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    channels::Messenger messenger;
    FakeEngine engine;
    HeldFiles files;
    ui::l10n::AppStrings strings;
    PresentationObject presentation(strings, nullptr);
    ui::shell::AppShellController controller(engine, files);
    ui::desktop::ClipboardGateway clipboard(messenger.ui());
    HeldScreenshot screenshot(messenger.ui());
    AppShell::Services services;
    services.controller = &controller;
    services.clipboard = &clipboard;
    services.screenshot = &screenshot;
    services.strings = &strings;
    services.presentation = &presentation;
    services.supportDirectory = [&] { return dir.path(); };
    auto shell = std::make_unique<AppShell>(std::move(services));
    shell->start(nullptr);
    ASSERT_TRUE(spinUntil([&] { return controller.hasSnapshot(); }));
    shell->captureScreenshot();
    shell->applyScreenshotHotkeyText(QStringLiteral("ctrl+shift+s"));
    ASSERT_TRUE(screenshot.capture);
    ASSERT_TRUE(screenshot.registration);
    shell.reset();

    // The capture staged a file: with no page left to send it, it is deleted.
    const QString staged = dir.filePath("shot.png");
    QFile out(staged);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("png");
    out.close();
    ui::desktop::ScreenshotCaptureResult captured;
    captured.status = ui::desktop::ScreenshotCaptureResult::Status::captured;
    captured.path = staged;
    captured.displayName = "shot.png";
    captured.size = 3;
    screenshot.capture(captured);
    screenshot.registration(ui::desktop::HotkeyRegistrationStatus::registered);
    settle(20);
    EXPECT_FALSE(QFile::exists(staged));
}

}  // namespace
}  // namespace pelvane::app::testing
