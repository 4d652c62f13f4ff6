// The window offscreen: the shell over a fake engine and the test host.

#include "window_fixture.hpp"
#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QQmlExpression>
#include <QQmlContext>

#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/testing/accessible_texts.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelvane::app::testing {
namespace {

DashboardDevice device(const QString& id, const QString& name, bool reachable = true) {
    DashboardDevice d;
    d.deviceId = id;
    d.displayName = name;
    d.reachable = reachable;
    d.platform = "Linux";
    d.addresses = {"10.0.0.9:40000"};
    return d;
}

[[maybe_unused]] IncomingOffer offer(const QString& id, const QString& name, qint64 items = 1) {
    IncomingOffer o;
    o.transferId = id;
    o.peerName = "Laptop";
    o.peerId = QString(32, QLatin1Char('c'));
    o.itemCount = items;
    o.primaryName = name;
    o.totalBytes = 2048;
    return o;
}

TEST_F(WindowTest, TheShellShowsTheSendTabWithDevicesAndSwitchesTabs) {
    engine.snapshot.devices = {device(QString(32, QLatin1Char('a')), "Kitchen PC")};
    startWindow();
    EXPECT_EQ(shell->currentTab(), AppShell::send);
    ASSERT_TRUE(waitFor("sendPage"));
    ASSERT_TRUE(waitFor("device-" + QString(32, QLatin1Char('a'))));
    QQuickItem* send = findVisible("send-" + QString(32, QLatin1Char('a')));
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->isEnabled());  // nothing selected
    click(findVisible("nav-receive"));
    EXPECT_EQ(shell->currentTab(), AppShell::receive);
    ASSERT_TRUE(waitFor("receive-ready-card"));
    EXPECT_TRUE(waitFor("receive-directory"));
    // The host learnt the receive folder and the port once.
    EXPECT_EQ(hostCalls("configure").size(), 1);
}

ConflictRequest conflict(const QString& id, const QString& path, int kind = 0) {
    ConflictRequest c;
    c.conflictId = id;
    c.relativePath = path;
    c.conflictKind = kind;
    return c;
}

// Removes an offer or conflict from the snapshot when the engine is told to decide it.
void decideRemoves(FakeEngine& engine) {
    engine.onCommand = [&engine](const QString& call) {
        const QString id = call.section(u' ', 2, 2);
        if (call.startsWith("decideIncoming"))
            engine.snapshot.pendingOffers.removeIf([&](const IncomingOffer& o) { return o.transferId == id; });
        if (call.startsWith("decideConflict"))
            engine.snapshot.conflicts.removeIf([&](const ConflictRequest& c) { return c.conflictId == id; });
    };
}

TEST_F(WindowTest, TwoOffersArePromptedOneAfterTheOther) {
    decideRemoves(engine);
    startWindow();
    engine.snapshot.pendingOffers = {offer("incoming-1", "report.pdf"), offer("incoming-2", "photo.jpg")};
    engine.snapshot.conflicts = {conflict("conflict-1", "notes.txt")};
    QSignalSpy details(shell, &AppShell::detailsRequested);
    engine.push();
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-1"));
    // The prompt names its file and opens with the focus on the dialog, not on a button.
    QQuickItem* accept = findVisible("prompt-accept-incoming-1");
    ASSERT_NE(accept, nullptr);
    EXPECT_FALSE(accept->hasActiveFocus());
    EXPECT_EQ(findPopup("incoming-prompt-offer:incoming-2"), nullptr);
    // The first Tab reaches the accept button; Space presses it.
    key(Qt::Key_Tab);
    ASSERT_TRUE(spinUntil([&] { return accept->hasActiveFocus(); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !engine.calls.empty(); }));
    EXPECT_EQ(engine.calls.back(), "decideIncoming accept incoming-1");
    EXPECT_EQ(shell->currentTab(), AppShell::receive);
    EXPECT_EQ(details.count(), 1);  // a file offer opens its details page
    EXPECT_EQ(details.value(0).value(0).toString(), QStringLiteral("incoming-1"));
    // The second offer follows without further input, then the conflict.
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-2"));
    click(findVisible("prompt-reject-incoming-2"));
    ASSERT_TRUE(waitForPopup("incoming-prompt-conflict:conflict-1"));
    click(findVisible("prompt-rename-conflict-conflict-1"));
    ASSERT_TRUE(waitPopupGone("incoming-prompt-conflict:conflict-1"));
    EXPECT_EQ(engine.calls.back(), "decideConflict 2 conflict-1");
}

TEST_F(WindowTest, APromptClosesWhenItsOfferIsWithdrawnAndIsNotShownTwice) {
    startWindow();
    engine.snapshot.pendingOffers = {offer("incoming-7", "a.txt"), offer("incoming-8", "b.txt")};
    engine.push();
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-7"));
    // Withdrawn by its sender: the prompt closes by itself and the next one opens.
    engine.snapshot.pendingOffers.removeFirst();
    engine.push();
    ASSERT_TRUE(waitPopupGone("incoming-prompt-offer:incoming-7"));
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-8"));
    // Closed without an answer: not shown again while pending; the card stays on the tab.
    shell->closeActivePrompt();
    ASSERT_TRUE(waitPopupGone("incoming-prompt-offer:incoming-8"));
    engine.push();
    settle(40);
    EXPECT_EQ(findPopup("incoming-prompt-offer:incoming-8"), nullptr);
    click(findVisible("nav-receive"));
    EXPECT_TRUE(waitFor("incoming-incoming-8"));
    EXPECT_TRUE(waitFor("accept-incoming-8"));
}

TEST_F(WindowTest, AnOfferDecisionRefusedAsBusyIsPromptedAgain) {
    decideRemoves(engine);
    startWindow();
    engine.snapshot.pendingOffers = {offer("incoming-3", "a.bin")};
    engine.push();
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-3"));
    // Another command runs while the user answers: the controller refuses the decision.
    engine.holdCommands = true;
    shell->controller()->refresh();
    ASSERT_TRUE(shell->controller()->busy());
    QObject* first = findPopup("incoming-prompt-offer:incoming-3");
    click(findVisible("prompt-reject-incoming-3"));
    // The refused decision brings the prompt back instead of leaving the offer to time out.
    ASSERT_TRUE(spinUntil([&] {
        QObject* p = findPopup("incoming-prompt-offer:incoming-3");
        return p && p != first;
    }));
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), QString("decideIncoming reject incoming-3")), 0);
    engine.holdCommands = false;
    engine.release();
    ASSERT_TRUE(spinUntil([&] { return !shell->controller()->busy(); }));
    ASSERT_TRUE(waitFor("prompt-reject-incoming-3"));
    click(findVisible("prompt-reject-incoming-3"));
    ASSERT_TRUE(spinUntil([&] {
        return std::count(engine.calls.begin(), engine.calls.end(), QString("decideIncoming reject incoming-3")) == 1;
    }));
    ASSERT_TRUE(waitPopupGone("incoming-prompt-offer:incoming-3"));
}

TEST_F(WindowTest, ATextStagedAsADraftIsReplacedByDroppedFilesAndDeleted) {
    startWindow();
    shell->submitText(QStringLiteral("hello there"));
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    ASSERT_TRUE(shell->pendingDraftPath());
    const QString draft = *shell->pendingDraftPath();
    EXPECT_TRUE(QFile::exists(draft));
    EXPECT_TRUE(shell->selection().front().isText);
    EXPECT_EQ(shell->selection().front().textSourceTitle, QStringLiteral("hello there"));

    // 1,001 dropped paths change nothing.
    QFile f(dir.filePath("a.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();
    QStringList many;
    for (int i = 0; i < 1001; ++i) many << dir.filePath(QStringLiteral("x%1").arg(i));
    QSignalSpy snacks(shell, &AppShell::snackBar);
    shell->dropPaths(many);
    ASSERT_TRUE(spinUntil([&] { return snacks.count() == 1; }));
    EXPECT_EQ(snacks[0][0].toString(), QStringLiteral("Dropped items could not be used. Choose regular files or folders (maximum 1,000)."));
    EXPECT_EQ(shell->selectionCount(), 1);
    EXPECT_TRUE(QFile::exists(draft));

    // Files dropped while a text is selected replace it; the staged text goes.
    shell->dropPaths({dir.filePath("a.txt")});
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1 && !shell->selection().front().isText; }));
    EXPECT_FALSE(QFile::exists(draft));
    EXPECT_FALSE(shell->pendingDraftPath());
    EXPECT_TRUE(waitFor("send-selection"));

    // A 1,048,577-byte text changes nothing.
    shell->submitText(QString(1'048'577, QLatin1Char('x')));
    settle(30);
    EXPECT_FALSE(shell->selection().front().isText);
}

TEST_F(WindowTest, SelectionsMergeAndGroupsAreRemovedWhole) {
    startWindow();
    QDir(dir.path()).mkpath("Folder/sub");
    for (const char* name : {"Folder/one.txt", "Folder/two.txt", "b.txt"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    shell->dropPaths({dir.filePath("Folder"), dir.filePath("b.txt")});
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 2; }));
    // The same paths again are duplicates: skipped with a message, the selection unchanged.
    QSignalSpy snacks(shell, &AppShell::snackBar);
    shell->dropPaths({dir.filePath("b.txt")});
    ASSERT_TRUE(spinUntil([&] { return snacks.count() == 1; }));
    EXPECT_EQ(shell->selectionCount(), 2);
    ASSERT_TRUE(waitFor("remove-send-selection-" + dir.filePath("b.txt")));
    click(findVisible("remove-send-selection-" + dir.filePath("b.txt")));
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    click(findVisible("clear-send-selection"));
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 0; }));
    EXPECT_TRUE(waitGone("send-selection"));
}

TEST_F(WindowTest, ABusyRefusalOfASendKeepsTheSelectionAndItsDraft) {
    engine.snapshot.devices = {device(QString(32, QLatin1Char('a')), "Kitchen PC")};
    startWindow();
    shell->submitText(QStringLiteral("keep me"));
    ASSERT_TRUE(spinUntil([&] { return shell->pendingDraftPath().has_value(); }));
    const QString draft = *shell->pendingDraftPath();
    engine.holdCommands = true;
    shell->controller()->refresh();
    shell->sendTo(QString(32, QLatin1Char('a')));
    settle(20);
    engine.holdCommands = false;
    engine.release();
    settle(20);
    EXPECT_EQ(shell->selectionCount(), 1);
    EXPECT_EQ(shell->pendingDraftPath(), draft);
    EXPECT_TRUE(QFile::exists(draft));
    // Sent for real: the selection empties and the draft is kept for the engine.
    engine.onCommand = [this](const QString& call) {
        if (!call.startsWith("startSend")) return;
        TransferTask t;
        t.transferId = "outgoing-9";
        t.isText = true;
        t.direction = TransferDirection::send;
        t.status = TransferTaskStatus::preparing;
        engine.snapshot.transfers.prepend(t);
    };
    ASSERT_TRUE(waitFor("send-" + QString(32, QLatin1Char('a'))));
    click(findVisible("send-" + QString(32, QLatin1Char('a'))));
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 0; }));
    EXPECT_TRUE(QFile::exists(draft));
    EXPECT_TRUE(shell->openDetailsId().isEmpty());  // a text transfer opens no details page
    ASSERT_TRUE(waitFor("task-outgoing-9"));
}

// The host's clipboard channel: an empty image reply, so the clipboard's text is used.
void serveClipboard(pelvane::channels::Messenger& m, int& reads) {
    pelvane::channels::MethodChannel(m.host(), "pelvane/clipboard")
        .setMethodCallHandler([&reads](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult r) {
            if (call.method == "readClipboardImage") ++reads;
            r.success(pelvane::channels::Value::map({{"status", "no_image"}}));
        });
}

TEST_F(WindowTest, ControlVOnTheSendTabReadsTheClipboardOnlyWhenNothingElseTakesIt) {
    int reads = 0;
    serveClipboard(*messenger, reads);
    startWindow();
    QGuiApplication::clipboard()->setText(QStringLiteral("from the clipboard"));
    struct Case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        int tab;
        bool consumed;
    };
    const Case cases[] = {
        {"Control+Shift+V", Qt::ControlModifier | Qt::ShiftModifier, AppShell::send, false},
        {"Super+Control+V", Qt::ControlModifier | Qt::MetaModifier, AppShell::send, false},
        {"Alt+Control+V", Qt::ControlModifier | Qt::AltModifier, AppShell::send, false},
        {"plain V", Qt::NoModifier, AppShell::send, false},
        {"Control+V on Receive", Qt::ControlModifier, AppShell::receive, false},
        {"Control+V on Send", Qt::ControlModifier, AppShell::send, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell->setCurrentTab(c.tab);
        settle();
        const int before = reads;
        key(Qt::Key_V, c.modifiers);
        settle(20);
        EXPECT_EQ(reads - before, c.consumed ? 1 : 0);
    }
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    EXPECT_TRUE(shell->selection().front().isClipboard);
    EXPECT_TRUE(shell->selection().front().isText);

    // With the focus in a text field the field takes the paste.
    shell->chooseText();
    ASSERT_TRUE(waitFor("text-entry-input"));
    QQuickItem* input = findVisible("text-entry-input");
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    const int before = reads;
    key(Qt::Key_V, Qt::ControlModifier);
    settle(20);
    EXPECT_EQ(reads, before);
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("from the clipboard"));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitPopupGone("text-entry-dialog"));
}

TEST_F(WindowTest, TheHotkeyIsStoredOnlyWhenTheHostRegistersIt) {
    std::vector<std::string> methods;
    QString answer = "conflict";
    pelvane::channels::MethodChannel(messenger->host(), "pelvane/screenshot")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult r) {
            methods.push_back(call.method);
            if (call.method == "registerHotkey") r.success(pelvane::channels::Value(answer));
            else r.success();
        });
    startWindow();
    // The default binding was restored and registered at start-up.
    ASSERT_TRUE(spinUntil([&] { return !methods.empty(); }));
    EXPECT_EQ(methods.front(), "registerHotkey");
    EXPECT_EQ(shell->hotkeyLabel(), QStringLiteral("Shift+Super+A"));
    const QString file = dir.filePath("support/screenshot-hotkey");

    using Status = pelvane::ui::desktop::HotkeyRegistrationStatus;
    std::optional<Status> status;
    shell->applyScreenshotHotkey(pelvane::ui::desktop::HotkeyBinding("K", false, true, true, false), [&](Status s) { status = s; });
    ASSERT_TRUE(spinUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, Status::conflict);
    EXPECT_EQ(shell->hotkeyLabel(), QStringLiteral("Shift+Super+A"));
    EXPECT_FALSE(QFile::exists(file));

    answer = "ok";
    status.reset();
    shell->applyScreenshotHotkey(pelvane::ui::desktop::HotkeyBinding("K", false, true, true, false), [&](Status s) { status = s; });
    ASSERT_TRUE(spinUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, Status::registered);
    EXPECT_EQ(shell->hotkeyLabel(), QStringLiteral("Ctrl+Alt+K"));

    // Pause unregisters while the dialog records keys; resume registers the binding again.
    methods.clear();
    shell->pauseScreenshotHotkey();
    shell->resumeScreenshotHotkey();
    ASSERT_TRUE(spinUntil([&] { return methods.size() == 2; }));
    EXPECT_EQ(methods, (std::vector<std::string>{"unregisterHotkey", "registerHotkey"}));

    // Disabling asks the host to register nothing and stores "disabled".
    methods.clear();
    status.reset();
    shell->applyScreenshotHotkey(std::nullopt, [&](Status s) { status = s; });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Status::registered);
    ASSERT_TRUE(spinUntil([&] { return methods.size() == 1; }));
    EXPECT_EQ(methods, (std::vector<std::string>{"unregisterHotkey"}));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("disabled"));
    EXPECT_TRUE(shell->hotkeyLabel().isEmpty());
}

TEST_F(WindowTest, IncomingNotificationsNameTheSenderInPlainText) {
    startWindow();
    const QString sixty(60, QLatin1Char('n'));
    IncomingOffer long_name = offer("incoming-4", "a.txt", 0);
    long_name.peerName = sixty;
    IncomingOffer empty = offer("incoming-5", "b.txt", 3);
    empty.peerName = "";
    empty.peerId = QString(32, QLatin1Char('e'));
    engine.snapshot.pendingOffers = {long_name, empty};
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return hostCalls("showIncomingNotification").size() == 2; }));
    const QStringList calls = hostCalls("showIncomingNotification");
    EXPECT_TRUE(calls[0].contains(QString(47, QLatin1Char('n')) + QStringLiteral("…") + QStringLiteral(" wants to send 1 file. Open to respond.")))
        << calls[0].toStdString();
    EXPECT_TRUE(calls[0].contains("\"id\":\"incoming-4\"")) << calls[0].toStdString();
    EXPECT_TRUE(calls[1].contains("Pelvane wants to send 3 files. Open to respond.")) << calls[1].toStdString();
    // A withdrawn offer withdraws its notification.
    engine.snapshot.pendingOffers.removeFirst();
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return hostCalls("cancelIncomingNotification").size() == 1; }));
    EXPECT_TRUE(hostCalls("cancelIncomingNotification")[0].contains("incoming-4"));
}

TEST_F(WindowTest, ClipboardAndScreenshotOutcomesShowTheirMessages) {
    pelvane::channels::Value clipboardReply;
    pelvane::channels::MethodChannel(messenger->host(), "pelvane/clipboard")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall&, pelvane::channels::MethodResult r) {
            r.success(clipboardReply);
        });
    pelvane::channels::Value captureReply;
    pelvane::channels::MethodChannel(messenger->host(), "pelvane/screenshot")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult r) {
            if (call.method == "startCapture") r.success(captureReply);
            else r.success(pelvane::channels::Value("ok"));
        });
    startWindow();
    QGuiApplication::clipboard()->clear();
    QSignalSpy snacks(shell, &AppShell::snackBar);
    using pelvane::channels::Value;
    struct Case {
        const char* name;
        Value reply;
        const char* text;  // the message; empty: none
    };
    const Case clipboard[] = {
        {"empty", Value::map({{"status", "no_image"}}), "clipboardEmpty"},
        {"denied", Value::map({{"status", "denied"}, {"code", "clipboard_read_denied"}}), "clipboardReadDenied"},
        {"too many files", Value::map({{"status", "too_large"}, {"code", "too_many_files"}}), "messageSelectionLimit"},
        {"image too large", Value::map({{"status", "too_large"}, {"code", "image_too_large"}}), "clipboardImageTooLarge"},
        {"unsupported files", Value::map({{"status", "unsupported_files"}}), "clipboardUnsupportedFiles"},
        {"error", Value::map({{"status", "error"}, {"code", "invalid_image"}}), "clipboardReadFailed"},
    };
    for (const Case& c : clipboard) {
        SCOPED_TRACE(c.name);
        clipboardReply = c.reply;
        const int before = snacks.count();
        shell->chooseClipboard();
        ASSERT_TRUE(spinUntil([&] { return snacks.count() == before + 1; }));
        EXPECT_EQ(snacks.last().value(0).toString(), catalogueText(c.text));
        EXPECT_TRUE(snacks.last().value(1).toBool());  // replaces the message on screen
        EXPECT_EQ(shell->selectionCount(), 0);
    }

    // A staged image replaces the selection and becomes the draft; a capture too.
    QFile png(dir.filePath("support/outgoing-clipboard/shot.png"));
    QDir().mkpath(dir.filePath("support/outgoing-clipboard"));
    ASSERT_TRUE(png.open(QIODevice::WriteOnly));
    png.write("png");
    png.close();
    captureReply = Value::map({{"status", "captured"}, {"path", Value(png.fileName())}, {"displayName", "shot.png"},
                               {"size", std::int32_t{3}}});
    shell->setCurrentTab(AppShell::receive);
    shell->captureScreenshot();
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    EXPECT_EQ(shell->currentTab(), AppShell::send);
    EXPECT_EQ(shell->pendingDraftPath(), png.fileName());
    EXPECT_TRUE(shell->selection().front().isClipboard);
    ASSERT_TRUE(spinUntil([&] { return snacks.last().value(0).toString() == catalogueText("screenshotCopied"); }));
    // Clearing the selection deletes the staged screenshot.
    shell->clearSelection();
    EXPECT_FALSE(QFile::exists(png.fileName()));

    const Case capture[] = {
        {"cancelled", Value::map({{"status", "cancelled"}}), ""},
        {"busy", Value::map({{"status", "busy"}}), ""},
        {"too large", Value::map({{"status", "too_large"}, {"code", "image_dimensions_exceeded"}}), "clipboardImageTooLarge"},
        {"unsupported", Value::map({{"status", "unsupported"}}), "screenshotFailed"},
        {"saved", Value::map({{"status", "saved"}, {"path", "/tmp/x.png"}}), "screenshotSaved"},
    };
    for (const Case& c : capture) {
        SCOPED_TRACE(c.name);
        captureReply = c.reply;
        const int before = snacks.count();
        shell->captureScreenshot();
        ASSERT_TRUE(spinUntil([&] { return !shell->capturing(); }));
        settle(10);
        if (*c.text) {
            ASSERT_EQ(snacks.count(), before + 1);
            EXPECT_EQ(snacks.last().value(0).toString(), catalogueText(c.text));
        } else {
            EXPECT_EQ(snacks.count(), before);
        }
    }
    QSignalSpy permission(shell, &AppShell::permissionDialogRequested);
    captureReply = Value::map({{"status", "permission_denied"}});
    shell->captureScreenshot();
    ASSERT_TRUE(spinUntil([&] { return permission.count() == 1; }));
    EXPECT_TRUE(waitForPopup("screenshot-permission-dialog"));
}

TEST_F(WindowTest, HostEventsReachTheEngine) {
    startWindow();
    host->sendDesktopEvent(pelvane::channels::Value::map({{"type", "networkChanged"}}));
    host->sendDesktopEvent(pelvane::channels::Value::map({{"type", "firewallStatus"}, {"restricted", true}}));
    host->sendDesktopEvent(pelvane::channels::Value::map({{"type", "resumed"}}));
    ASSERT_TRUE(spinUntil([&] {
        return std::count(engine.calls.begin(), engine.calls.end(), QString("networkChanged")) == 2 &&
               std::count(engine.calls.begin(), engine.calls.end(), QString("discoveryStatus 2")) == 1;
    }));
}

TEST_F(WindowTest, AReceivedTextOpensInItsDialogAndIsCopied) {
    QFile stored(dir.filePath("stored.txt"));
    ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
    stored.write("the received words");
    stored.close();
    engine.textPath = stored.fileName();
    TransferTask t;
    t.transferId = "incoming-12";
    t.isText = true;
    t.direction = TransferDirection::receive;
    t.status = TransferTaskStatus::completed;
    t.totalBytes = 18;
    t.textPreview = "the received words";
    engine.snapshot.transfers = {t};
    startWindow();
    click(findVisible("nav-receive"));
    ASSERT_TRUE(waitFor("task-incoming-12"));
    click(findVisible("task-incoming-12"));
    ASSERT_TRUE(waitForPopup("received-text-dialog-incoming-12"));
    ASSERT_TRUE(waitFor("received-text-piece"));
    ASSERT_TRUE(spinUntil([&] { return findVisible("received-text-piece")->property("text").toString() == "the received words"; }));
    ASSERT_TRUE(waitFor("copy-received-text"));
    click(findVisible("copy-received-text"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("the received words"));
    // The dialog closes by itself after the copy.
    EXPECT_TRUE(waitPopupGone("received-text-dialog-incoming-12"));

    // The same file no longer matching the transfer's size is never shown.
    stored.open(QIODevice::Append);
    stored.write("!");
    stored.close();
    click(findVisible("task-incoming-12"));
    ASSERT_TRUE(waitForPopup("received-text-dialog-incoming-12"));
    EXPECT_EQ(findVisible("received-text-content"), nullptr);
    key(Qt::Key_Escape);
    EXPECT_TRUE(waitPopupGone("received-text-dialog-incoming-12"));
}

TEST_F(WindowTest, TheConnectionDialogShowsThisDeviceAndChecksTheInput) {
    startWindow();
    click(findVisible("local-device-info"));
    ASSERT_TRUE(waitForPopup("fallback-connection-dialog"));
    ASSERT_TRUE(waitFor("fallback-qr-image"));
    EXPECT_GT(findVisible("fallback-qr-image")->property("modules").toInt(), 0);
    ASSERT_TRUE(waitFor("copy-fallback-address-10.0.0.5:40123"));
    click(findVisible("copy-fallback-address-10.0.0.5:40123"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("10.0.0.5:40123"));
    // The add-device tab: an empty input is refused with its message in the box.
    click(findVisible("device-dialog-tab-addDevice"));
    ASSERT_TRUE(waitFor("connect-fallback"));
    click(findVisible("connect-fallback"));
    ASSERT_TRUE(waitFor("fallback-connection-error"));
    EXPECT_EQ(std::count_if(engine.calls.begin(), engine.calls.end(), [](const QString& c) { return c.startsWith("add "); }), 0);
    // A link typed in goes to the engine; success closes the dialog.
    QQuickItem* input = findVisible("fallback-connection-input");
    input->forceActiveFocus();
    for (QChar c : QStringLiteral("10.0.0.7:4000")) QTest::keyClick(view.get(), c.toLatin1());
    key(Qt::Key_Return);
    EXPECT_TRUE(waitPopupGone("fallback-connection-dialog"));
    EXPECT_EQ(engine.calls.back(), QStringLiteral("add 10.0.0.7:4000"));
}

TEST_F(WindowTest, AFailedStartShowsItsCodeAndRetryRepeatsIt) {
    engine.failStartups = 1;
    view = std::make_unique<QQuickView>();
    view->resize(1100, 760);
    app = std::make_unique<PelvaneApp>(*view, *messenger, &engine, nullptr);
    shell = &app->shell();
    app->load();
    view->show();
    ASSERT_TRUE(waitFor("dashboard-failed"));
    ASSERT_TRUE(waitFor("dashboard-failed-retry"));
    click(findVisible("dashboard-failed-retry"));
    ASSERT_TRUE(spinUntil([&] { return shell->controller()->hasSnapshot(); }));
    EXPECT_TRUE(waitGone("dashboard-failed"));
    EXPECT_TRUE(waitFor("sendPage"));
}

TEST_F(WindowTest, RefusalsAndAStoppedStreamShowInTheBanner) {
    startWindow();
    engine.nextError = DashboardErrorCode::peerUnavailable;
    shell->controller()->refresh();
    ASSERT_TRUE(waitFor("dashboard-message"));
    EXPECT_EQ(findVisible("dashboard-message-text")->property("text").toString(), catalogueText("messagePeerUnavailable"));
    click(findVisible("dashboard-message-dismiss"));
    EXPECT_TRUE(waitGone("dashboard-message"));
    // The stream ends: the banner says so and commands go on.
    engine.failStream();
    ASSERT_TRUE(waitFor("dashboard-message"));
    EXPECT_EQ(findVisible("dashboard-message-text")->property("text").toString(), catalogueText("messageUpdatesStopped"));
    shell->controller()->refresh();
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "refresh" && !shell->controller()->busy(); }));
    EXPECT_TRUE(shell->controller()->hasSnapshot());
}

TransferTask task(const QString& id, TransferDirection direction, TransferTaskStatus status) {
    TransferTask t;
    t.transferId = id;
    t.path = id + ".bin";
    t.peerName = "Laptop";
    t.itemCount = 1;
    t.direction = direction;
    t.status = status;
    t.totalBytes = 4096;
    t.transferredBytes = 1024;
    return t;
}

TEST_F(WindowTest, CardsOfferTheActionsOfTheirState) {
    TransferTask failed = task("outgoing-1", TransferDirection::send, TransferTaskStatus::failed);
    failed.errorCode = "something.new";
    TransferTask paused = task("outgoing-2", TransferDirection::send, TransferTaskStatus::paused);
    TransferTask running = task("outgoing-3", TransferDirection::send, TransferTaskStatus::transferring);
    TransferTask rejected = task("outgoing-4", TransferDirection::send, TransferTaskStatus::failed);
    rejected.errorCode = "transfer.offer_rejected";
    engine.snapshot.transfers = {failed, paused, running, rejected};
    startWindow();
    ASSERT_TRUE(waitFor("task-outgoing-1"));
    // An unknown failure: retry, details, cancel; the details show the diagnostic text.
    EXPECT_NE(findVisible("retry-outgoing-1"), nullptr);
    EXPECT_NE(findVisible("cancel-outgoing-1"), nullptr);
    click(findVisible("error-details-outgoing-1"));
    ASSERT_TRUE(waitForPopup("error-dialog-outgoing-1"));
    ASSERT_TRUE(waitFor("error-diagnostic-text"));
    EXPECT_TRUE(findVisible("error-diagnostic-text")->property("text").toString().contains("something.new"));
    click(findVisible("close-error-details"));
    ASSERT_TRUE(waitPopupGone("error-dialog-outgoing-1"));
    // A failure the peer decided offers nothing.
    EXPECT_EQ(findVisible("retry-outgoing-4"), nullptr);
    EXPECT_EQ(findVisible("error-details-outgoing-4"), nullptr);
    // Paused: resume and cancel; running: pause and a progress bar with its value.
    EXPECT_NE(findVisible("resume-outgoing-2"), nullptr);
    EXPECT_EQ(findVisible("pause-outgoing-2"), nullptr);
    EXPECT_NE(findVisible("pause-outgoing-3"), nullptr);
    ASSERT_NE(findVisible("progress-outgoing-3"), nullptr);
    EXPECT_DOUBLE_EQ(findVisible("progress-outgoing-3")->property("value").toDouble(), 0.25);
    click(findVisible("resume-outgoing-2"));
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "control 1 outgoing-2"; }));
    // Cancelling asks first.
    ASSERT_TRUE(spinUntil([&] { return !shell->controller()->busy(); }));
    click(findVisible("cancel-outgoing-3"));
    ASSERT_TRUE(waitFor("confirm-cancel-outgoing-3"));
    click(findVisible("confirm-cancel-outgoing-3"));
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "control 2 outgoing-3"; }));
    // A finished card's menu deletes its record (once the question's modal layer has gone).
    ASSERT_TRUE(waitPopupGone("confirm-cancel-dialog-outgoing-3"));
    ASSERT_TRUE(spinUntil([&] { return !shell->controller()->busy(); }));
    click(findVisible("record-menu-outgoing-1"));
    ASSERT_TRUE(waitFor("delete-record-menu"));
    click(findVisible("delete-record-menu"));
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "delete outgoing-1"; }));
}

TEST_F(WindowTest, DeviceDetailsPinAndAutoReceive) {
    const QString id = QString(32, QLatin1Char('a'));
    DashboardDevice verified = device(id, "Desk");
    verified.verified = true;
    verified.verifiedIdentity = QString(64, QLatin1Char('a'));
    DashboardDevice manual = device("fallback-1234", "Manual 10.0.0.2:4000", false);
    manual.platform = "Manual connection";
    engine.snapshot.devices = {manual, verified};
    startWindow();
    ASSERT_TRUE(waitFor("device-" + id));
    // A manual device is named by its address and cannot carry preferences.
    EXPECT_EQ(findVisible("device-name-fallback-1234")->property("text").toString(), QStringLiteral("Device at 10.0.0.2"));
    EXPECT_NE(findVisible("reconnect-fallback-1234"), nullptr);
    click(findVisible("expand-device-fallback-1234"));
    ASSERT_TRUE(waitFor("pin-device-fallback-1234"));
    EXPECT_FALSE(findVisible("pin-device-fallback-1234")->isEnabled());
    EXPECT_FALSE(findVisible("auto-receive-fallback-1234")->isEnabled());
    // Pinning the verified device moves it first.
    click(findVisible("expand-device-" + id));
    ASSERT_TRUE(waitFor("pin-device-" + id));
    click(findVisible("pin-device-" + id));
    ASSERT_TRUE(spinUntil([&] { return shell->isPinned(verified.verifiedIdentity, id); }));
    ASSERT_TRUE(spinUntil([&] {
        auto* model = shell->devices();
        return model->rowCount() == 2 && model->data(model->index(0), Qt::UserRole + 1).toString() == id;
    }));
    EXPECT_TRUE(waitFor("pinned-icon-" + id));
    ASSERT_TRUE(waitFor("auto-receive-" + id));
    EXPECT_TRUE(findVisible("auto-receive-" + id)->isEnabled());
    click(findVisible("auto-receive-" + id));
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "rule " + verified.verifiedIdentity + " 1"; }));
}

// A paired device is listed under its connection id until discovery finds it under its own
// id; its tag shows the code of the identity it proved all along, so the code a user compares
// does not change when discovery finds it.
TEST_F(WindowTest, APairedDeviceKeepsTheCodeOfItsIdentity) {
    const QString identity = "51b0" + QString(60, QLatin1Char('e'));
    const QString paired_id = "fallback-0489" + QString(28, QLatin1Char('d'));
    DashboardDevice paired = device(paired_id, "Studio");
    paired.verified = true;
    paired.verifiedIdentity = identity;
    // Reached only by address, no identity proven: the code of its id.
    DashboardDevice manual = device("fallback-7c3a" + QString(28, QLatin1Char('f')), "Manual 10.0.0.2:4000");
    engine.snapshot.devices = {paired, manual};
    startWindow();
    ASSERT_TRUE(waitFor("device-code-" + paired_id));
    EXPECT_EQ(findVisible("device-code-" + paired_id)->property("label").toString(), "51B0");
    EXPECT_EQ(findVisible("device-code-" + manual.deviceId)->property("label").toString(), "7C3A");

    DashboardDevice discovered = device(identity.left(32), "Studio");
    discovered.verified = true;
    discovered.verifiedIdentity = identity;
    engine.snapshot.devices = {discovered, manual};
    engine.push();
    ASSERT_TRUE(waitFor("device-code-" + discovered.deviceId));
    EXPECT_EQ(findVisible("device-code-" + discovered.deviceId)->property("label").toString(), "51B0");
}

// Asks the window's event loop from another thread, again and again, whether it answers; notes a
// question left unanswered past the deadline (a window that stopped answering).
class LoopProbe {
public:
    explicit LoopProbe(std::chrono::seconds deadline) : m_thread([this, deadline] { run(deadline); }) {}
    ~LoopProbe() { stop(); }
    void stop() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->stopping = true;
        }
        m_state->changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    bool missed() const { return m_state->missed; }
    int answered() const { return m_state->answers; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
        int asked = 0;
        std::atomic<int> answers{0};
        std::atomic<bool> missed{false};
    };
    void run(std::chrono::seconds deadline) {
        const auto state = m_state;
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            const int question = ++state->asked;
            QMetaObject::invokeMethod(
                qApp,
                [state, question] {
                    std::lock_guard inner(state->mutex);
                    state->answers = question;
                    state->changed.notify_all();
                },
                Qt::QueuedConnection);
            if (!state->changed.wait_for(lock, deadline, [&] { return state->stopping || state->answers >= question; }))
                state->missed = true;
            state->changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return state->stopping; });
        }
    }
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::thread m_thread;
};

// Opening a received text of 1 MiB in one line kept the window from answering for minutes: the
// window keeps answering while the dialog opens and shows the text, and Copy copies all of it.
TEST_F(WindowTest, AVeryLongReceivedTextOpensWhileTheWindowKeepsAnswering) {
    // One line without a blank (an encoded blob): nowhere to wrap but anywhere.
    QString blob;
    while (blob.size() < (1 << 20)) blob += QStringLiteral("QmFzZTY0IGVuY29kZWQgYmxvYiB3aXRob3V0IGJsYW5rcw");
    blob.truncate(1 << 20);
    QStringList lines;
    for (int i = 0; lines.size() * 80 < (1 << 20); ++i) lines << QString(79, QChar(u'a' + i % 26));
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {{"1 MiB of one line", blob}, {"1 MiB of lines", lines.join(u'\n').left(1 << 20)}};
    QList<TransferTask> tasks;
    for (int i = 0; i < 2; ++i) {
        TransferTask t;
        t.transferId = QStringLiteral("incoming-%1").arg(20 + i);
        t.isText = true;
        t.direction = TransferDirection::receive;
        t.status = TransferTaskStatus::completed;
        t.totalBytes = cases[i].text.toUtf8().size();
        t.textPreview = cases[i].text.left(40);
        tasks << t;
    }
    engine.snapshot.transfers = tasks;
    startWindow();
    click(findVisible("nav-receive"));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString id = tasks[i].transferId;
        QFile stored(dir.filePath(id));
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
        stored.write(cases[i].text.toUtf8());
        stored.close();
        engine.textPath = stored.fileName();
        ASSERT_TRUE(waitFor("task-" + id));
        QGuiApplication::clipboard()->clear();
        LoopProbe probe(std::chrono::seconds(30));
        click(findVisible("task-" + id));
        // However long it takes: the probe tells whether the window answered meanwhile.
        ASSERT_TRUE(spinUntil([&] { return findPopup("received-text-dialog-" + id) != nullptr; }, 300'000));
        ASSERT_TRUE(spinUntil([&] { return findVisible("received-text-content") != nullptr; }, 300'000));
        ASSERT_TRUE(waitFor("copy-received-text"));
        // Shown, and drawn: a frame after the text arrived.
        settle(20);
        const int before = probe.answered();
        ASSERT_TRUE(spinUntil([&] { return probe.answered() > before + 2; }));
        probe.stop();
        EXPECT_FALSE(probe.missed()) << "the window did not answer for 30 s while the text opened";
        click(findVisible("copy-received-text"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), cases[i].text);
        EXPECT_TRUE(waitPopupGone("received-text-dialog-" + id));
    }
}

QString repeated(const QString& piece, int count, const QString& between = {}) {
    QStringList parts;
    for (int i = 0; i < count; ++i) parts << piece;
    return parts.join(between);
}

// The text field counts what its limits count (user-perceived characters, UTF-8 bytes), keeps a
// text over them whole with the error and Save disabled, and stages what it shows, whole.
TEST_F(WindowTest, TheTextFieldCountsCharactersAndNeverCutsOrSplitsThem) {
    startWindow();
    click(findVisible("choose-text"));
    ASSERT_TRUE(waitForPopup("text-entry-dialog"));
    QQuickItem* input = findVisible("text-entry-input");
    QQuickItem* save = findVisible("confirm-text");
    QQuickItem* count = findVisible("text-entry-count");
    ASSERT_NE(input, nullptr);
    ASSERT_NE(save, nullptr);
    EXPECT_NE(count, nullptr);
    const QString emoji = QStringLiteral("😀");             // 2 code units, 4 bytes
    const QString family = QStringLiteral("👩‍👩‍👧");          // 8 code units, 18 bytes, 1 character
    const QString emojiLines = repeated(repeated(emoji, 100), 1500, QStringLiteral("\n"));  // 150,000 emoji
    QString letters = repeated(QString(79, u'x'), 3400, QStringLiteral("\n"));
    letters.truncate(262'145);
    struct Case {
        const char* name;
        QString text;
        int characters;
        bool saves;
    };
    const Case cases[] = {
        {"262,145 characters", letters, 262'145, false},
        {"1,049,982 bytes in 58,882 characters", repeated(repeated(family, 100), 583, QStringLiteral("\n")), 58'882, false},
        {"150,000 emoji", emojiLines, 151'499, true},
        {"a letter and 150,000 emoji", QStringLiteral("a") + emojiLines, 151'500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input->setProperty("text", c.text);
        settle();
        EXPECT_EQ(input->property("text").toString(), c.text);  // never cut
        if (count) {
            EXPECT_EQ(count->property("text").toString(), QStringLiteral("%1 / 262144").arg(c.characters));
        }
        EXPECT_EQ(save->isEnabled(), c.saves);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(save)->state().disabled, !c.saves);
        QQuickItem* error = findVisible("text-entry-error");
        EXPECT_EQ(error != nullptr, !c.saves);
        if (error) {
            EXPECT_EQ(error->property("text").toString(), catalogueText("textTooLarge"));
        }
    }
    // What Save stages is the text as shown, every character whole.
    click(save);
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1 && shell->pendingDraftPath(); }));
    QFile draft(*shell->pendingDraftPath());
    ASSERT_TRUE(draft.open(QIODevice::ReadOnly));
    EXPECT_EQ(draft.readAll(), (QStringLiteral("a") + emojiLines).toUtf8());
}

// What assistive technology reaches: every text of the connection dialog's own tab, disabled
// buttons as disabled, the record menu's button by what it does, and the whole of a file name
// the card and the prompt show shortened.
TEST_F(WindowTest, AssistiveTechnologyReachesWhatTheWindowShows) {
    const QString name = QString(200, u'L') + QStringLiteral("-the-name-end.bin");  // 217 characters
    engine.snapshot.devices = {device(QString(32, QLatin1Char('a')), "Kitchen PC")};
    TransferTask done = task("incoming-30", TransferDirection::receive, TransferTaskStatus::completed);
    done.path = "/downloads/" + name;
    engine.snapshot.transfers = {done};
    startWindow();
    // Nothing selected: the device card's Send is disabled, and reads so.
    QQuickItem* send = findVisible("send-" + QString(32, QLatin1Char('a')));
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->isEnabled());
    QAccessibleInterface* sendAccessible = QAccessible::queryAccessibleInterface(send);
    ASSERT_NE(sendAccessible, nullptr);
    EXPECT_TRUE(sendAccessible->state().disabled);
    EXPECT_EQ(sendAccessible->role(), QAccessible::Button);

    // The connection dialog's own tab: every text it shows.
    click(findVisible("local-device-info"));
    ASSERT_TRUE(waitForPopup("fallback-connection-dialog"));
    ASSERT_TRUE(waitFor("fallback-qr-payload"));
    settle(20);
    QQuickItem* tab = findVisible("this-device-tab-content");
    ASSERT_NE(tab, nullptr);
    const auto shown = pelvane::ui::testing::shownTexts(tab);
    const auto missing = pelvane::ui::testing::unreachableTexts(tab);
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " of " << shown.size() << " texts unreachable:\n"
                                   << pelvane::ui::testing::describe(missing).toStdString();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitPopupGone("fallback-connection-dialog"));

    // The finished card: its menu button says what it does; its title reads the whole name.
    click(findVisible("nav-receive"));
    ASSERT_TRUE(waitFor("record-menu-incoming-30"));
    QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(findVisible("record-menu-incoming-30"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->text(QAccessible::Name), catalogueText("moreActions"));
    EXPECT_NE(menu->text(QAccessible::Name), catalogueText("details"));
    QQuickItem* title = findVisible("task-title-incoming-30");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->property("text").toString().contains(QStringLiteral("…")));  // shown shortened
    EXPECT_EQ(QAccessible::queryAccessibleInterface(title)->text(QAccessible::Name), name);

    // An offer of that file: the prompt, its title and the card on the tab read the whole name.
    const auto wholeNames = [&] {
        const QStringList texts = pelvane::ui::testing::accessibleTexts(view.get());
        return std::count(texts.begin(), texts.end(), name);
    };
    const auto before = wholeNames();
    engine.snapshot.pendingOffers = {offer("incoming-31", name)};
    engine.push();
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-31"));
    EXPECT_EQ(findPopup("incoming-prompt-offer:incoming-31")->property("title").toString(), name);
    ASSERT_TRUE(waitFor("incoming-incoming-31"));
    EXPECT_GE(wholeNames(), before + 2);  // the prompt's title and the card's
    for (const char* card : {"prompt-incoming-incoming-31", "incoming-incoming-31"}) {
        SCOPED_TRACE(card);
        const auto cardMissing = pelvane::ui::testing::unreachableTexts(findVisible(card));
        EXPECT_TRUE(cardMissing.isEmpty()) << pelvane::ui::testing::describe(cardMissing).toStdString();
    }
    shell->closeActivePrompt();
    ASSERT_TRUE(waitPopupGone("incoming-prompt-offer:incoming-31"));
}

// In Arabic a section's title stands at the right edge of its row, and a card's figures read
// right to left, each whole (the line once ran left to right like the Latin text in it).
TEST_F(WindowTest, ArabicTitlesAndFiguresStartAtTheRight) {
    QFile preference(dir.filePath("support/locale_preference"));
    ASSERT_TRUE(preference.open(QIODevice::WriteOnly));
    preference.write("ar");
    preference.close();
    TransferTask done = task("incoming-1", TransferDirection::receive, TransferTaskStatus::completed);
    done.transferredBytes = done.totalBytes;
    done.elapsedMs = 2500;
    done.averageBytesPerSecond = 1638;
    engine.snapshot.transfers = {done};
    startWindow();
    shell->setCurrentTab(AppShell::receive);
    ASSERT_TRUE(waitFor("receivePage"));
    ASSERT_TRUE(waitFor("task-stats-incoming-1"));
    settle(10);

    QQuickItem* page = findVisible("receivePage");
    QQuickItem* title = findVisible("transfers-title");
    ASSERT_NE(title, nullptr);
    const QRectF box = title->mapRectToItem(page, title->boundingRect());
    EXPECT_NEAR(box.right(), page->width() - 24, 2) << box.x() << "+" << box.width() << " in " << page->width();
    EXPECT_EQ(title->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignRight));

    QQuickItem* stats = findVisible("task-stats-incoming-1");
    const QString line = stats->property("text").toString();
    const QFont font = stats->property("font").value<QFont>();
    const auto spans = glyphSpans(line, font);
    const auto at = [&](const QString& run) {
        const qsizetype i = line.indexOf(run);
        return i < 0 ? -1.0 : spans[i].first;
    };
    const QString bytes = QStringLiteral("4.0 KB"), rate = QStringLiteral("1.6 KB/s");
    ASSERT_GE(at(bytes), 0) << line.toStdString();
    ASSERT_GE(at(rate), 0) << line.toStdString();
    EXPECT_GT(at(bytes), at(rate)) << line.toStdString();
    for (const QString& run : {bytes, rate}) EXPECT_TRUE(drawnWhole(line, run, font)) << run.toStdString();
}

// Tab goes through each tab page of a window too low for its history; every control it reaches
// is scrolled into view, down to the last card's menu.
TEST_F(WindowTest, TabScrollsEachFocusedControlIntoView) {
    engine.snapshot.devices = {device(QString(32, QLatin1Char('a')), "Kitchen PC")};
    for (int i = 0; i < 14; ++i) {
        engine.snapshot.transfers.push_back(
            task(QStringLiteral("incoming-%1").arg(i), TransferDirection::receive, TransferTaskStatus::completed));
        engine.snapshot.transfers.push_back(
            task(QStringLiteral("outgoing-%1").arg(i), TransferDirection::send, TransferTaskStatus::completed));
    }
    startWindow();
    view->resize(1100, 700);
    settle(20);
    struct Case {
        const char* name;
        int tab;
        const char* page;
        QString last;  // the last card's menu button
    };
    const Case cases[] = {
        {"Receive", AppShell::receive, "receivePage", QStringLiteral("record-menu-incoming-13")},
        {"Send", AppShell::send, "sendPage", QStringLiteral("record-menu-outgoing-13")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell->setCurrentTab(c.tab);
        ASSERT_TRUE(waitFor(c.page));
        settle(10);
        findVisible(c.page)->forceActiveFocus(Qt::OtherFocusReason);
        QStringList reached;
        const QStringList failures = tabThroughInView(*view, 90, &reached);
        EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(reached.contains(c.last)) << reached.join(QLatin1Char(' ')).toStdString();
    }
}

// Updates: the host says this is build 10; the service's notice offers build 20.
class UpdateWindowTest : public WindowTest {
protected:
    void arrange(pelvane::ui::updates::UpdateChannel channel, qint64 force, bool notice = true) {
        using namespace pelvane::ui::updates;
        desktopAnswer = [](const pelvane::channels::MethodCall& call) -> std::optional<pelvane::channels::Value> {
            if (call.method != "applicationVersion") return std::nullopt;
            pelvane::channels::Map map;
            for (const auto& [k, v] : {std::pair{"version", "1.0.0"}, {"build", "10"}, {"osVersion", "Linux"},
                                       {"model", "pc"}, {"arch", "x86_64"}})
                map.emplace_back(pelvane::channels::Value(k), pelvane::channels::Value(v));
            return pelvane::channels::Value(std::move(map));
        };
        UpdateController::Options o;
        o.supportDirectory = [path = dir.filePath("support")] { return path; };
        o.service = ServiceEndpoint{QStringLiteral("https://service.test"), {}};
        o.fetch = [this, force, notice](const QUrl& url, const QByteArray&, UpdateController::FetchDone done) {
            fetched << url.path();
            if (!notice) return done(QByteArray());
            const std::string body = R"({"LatestVer":"2.0.0","LatestVerCode":20,"UpgradeVerCode":20,"UpgradeSilenceDay":3,)"
                                     R"("ForceUpgradeCode":)" + std::to_string(force) +
                                     R"(,"UpgradeMessage":"Faster <b>sends</b>","ForceUpgradeMessage":"Old build"})";
            done(QByteArray::fromStdString(body));
        };
        o.executablePath = [] { return QStringLiteral("/nonexistent/pelvane"); };  // no self-update
        o.openUrl = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
        o.resolveChannel = [channel](const VersionReply&) { return std::optional(channel); };
        updateOptions = std::move(o);
    }
    QStringList fetched;
    QStringList opened;
};

TEST_F(UpdateWindowTest, AnOptionalUpdateIsOfferedOnceAndPostponedByLater) {
    arrange(pelvane::ui::updates::UpdateChannel::linuxWebsite, 0);
    startWindow();
    ASSERT_TRUE(waitForPopup("update-dialog"));
    QObject* dialog = findPopup("update-dialog");
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("New version 2.0.0 available"));
    ASSERT_TRUE(waitFor("update-later"));
    // Website build that cannot replace itself: the filled button goes to the landing page.
    EXPECT_EQ(findVisible("update-go")->property("text").toString(), catalogueText("updateGoToStore"));
    EXPECT_NE(find("update-message"), nullptr);
    EXPECT_TRUE(shell->updateDialogOpen());
    EXPECT_FALSE(shell->canPresentStoreReview());  // never over an update dialog
    click(findVisible("update-later"));
    ASSERT_TRUE(waitPopupGone("update-dialog"));
    EXPECT_FALSE(shell->updateDialogOpen());
    EXPECT_TRUE(shell->canPresentStoreReview());
    ASSERT_TRUE(spinUntil([&] { return app->updates().dismissal().has_value(); }));
    EXPECT_EQ(app->updates().dismissal()->build, 20);
    EXPECT_TRUE(opened.isEmpty());
    // The notice was one-shot: a later change of the controller opens nothing.
    emit app->updates().changed();
    settle();
    EXPECT_EQ(findPopup("update-dialog"), nullptr);
    // The page stays usable (no gate on a website build).
    EXPECT_TRUE(find("gateContent")->isVisible());
}

TEST_F(UpdateWindowTest, ARequiredUpdateHasNoWayOutButItsFilledButton) {
    arrange(pelvane::ui::updates::UpdateChannel::linuxWebsite, 15);
    startWindow();
    ASSERT_TRUE(waitForPopup("update-dialog"));
    QObject* dialog = findPopup("update-dialog");
    EXPECT_EQ(dialog->property("title").toString(), catalogueText("updateRequired") + QStringLiteral(" · 2.0.0"));
    ASSERT_TRUE(waitFor("update-go"));
    EXPECT_EQ(findVisible("update-later"), nullptr);
    key(Qt::Key_Escape);
    settle();
    EXPECT_NE(findPopup("update-dialog"), nullptr);
    click(findVisible("update-go"));
    ASSERT_TRUE(waitPopupGone("update-dialog"));
    // This copy cannot replace itself: the website's install page.
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_TRUE(opened.first().startsWith(QStringLiteral("https://service.test/"))) << opened.first().toStdString();
    EXPECT_FALSE(app->updates().dismissal().has_value());  // the filled button postpones nothing
}

TEST_F(UpdateWindowTest, ARequiredStoreUpdateCoversThePagesWithTheGate) {
    arrange(pelvane::ui::updates::UpdateChannel::androidPlay, 15);
    startWindow();
    ASSERT_TRUE(spinUntil([&] { return !find("gateContent")->isVisible(); }));
    ASSERT_TRUE(waitFor("goToStoreButton"));
    EXPECT_EQ(findVisible("forceTitle")->property("text").toString(),
              catalogueText("updateRequired") + QStringLiteral(" · 2.0.0"));
    EXPECT_EQ(findPopup("update-dialog"), nullptr);
    EXPECT_FALSE(find("pageStack")->isVisible());
    click(findVisible("goToStoreButton"));
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_TRUE(opened.first().contains(QStringLiteral("play.google.com"))) << opened.first().toStdString();
}

TEST_F(UpdateWindowTest, AStoreBuildAsksForAReviewAfterAnEligibleCompletion) {
    arrange(pelvane::ui::updates::UpdateChannel::androidPlay, 0, false);
    // First seen long ago, four transfers completed: the fifth makes the run eligible.
    QFile counters(dir.filePath("support/store_review"));
    ASSERT_TRUE(counters.open(QIODevice::WriteOnly));
    counters.write("1000 4 0 0 0");
    counters.close();
    engine.snapshot.transfers = {task("incoming-1", TransferDirection::receive, TransferTaskStatus::transferring)};
    startWindow();
    ASSERT_TRUE(spinUntil([&] { return !fetched.isEmpty(); }));
    EXPECT_TRUE(hostCalls("requestInAppReview").isEmpty());
    engine.snapshot.transfers[0].status = TransferTaskStatus::completed;
    engine.snapshot.transfers[0].transferredBytes = 4096;
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return !hostCalls("requestInAppReview").isEmpty(); }));
}

}  // namespace
}  // namespace pelvane::app::testing
