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



// Drives the shell and its scene through clicks, key presses and direct shell calls, then checks
// the outcome on three sides: the items and popups found by name, the shell's own state, and the
// calls recorded by the fake engine and the host. A test fills engine.snapshot before startWindow,
// or changes it later and calls engine.push() to announce the change. Clipboard, screenshot and
// hotkey replies come from handlers that the tests set on the messenger before the window starts.
// Much of the work finishes on the event loop, so checks usually wait with waitFor, waitForPopup
// or spinUntil before they touch an item. Where something must not happen, settle lets the loop
// run first and the check follows.
TEST_F(WindowTest, TheShellShowsTheSendTabWithDevicesAndSwitchesTabs) {
    // Item names carry the device id, so this device's card is "device-" and its button "send-",
    // each followed by 32 letters a.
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

// Fills in just the three fields the prompts need here; the others keep the defaults of
// ConflictRequest.
ConflictRequest conflict(const QString& id, const QString& path, int kind = 0) {
    ConflictRequest c;
    c.conflictId = id;
    c.relativePath = path;
    c.conflictKind = kind;
    return c;
}

// Removes an offer or conflict from the snapshot when the engine is told to decide it.
void decideRemoves(FakeEngine& engine) {
    // The hook refers to the engine that stores it, so the reference lives as long as the hook
    // does.
    engine.onCommand = [&engine](const QString& call) {
        // The id is the third word of a recorded call: "decideIncoming accept incoming-1" gives
        // "incoming-1" and "decideConflict 2 conflict-1" gives "conflict-1". An id with a space in
        // it would be cut short and match nothing.
        const QString id = call.section(u' ', 2, 2);
        if (call.startsWith("decideIncoming"))
            engine.snapshot.pendingOffers.removeIf([&](const IncomingOffer& o) { return o.transferId == id; });
        if (call.startsWith("decideConflict"))
            engine.snapshot.conflicts.removeIf([&](const ConflictRequest& c) { return c.conflictId == id; });
    };
}

// The prompts form a queue: the first offer, the second offer, then the conflict. Each answer
// removes its entry through decideRemoves, and the next prompt must open with no further push from
// the test.
TEST_F(WindowTest, TwoOffersArePromptedOneAfterTheOther) {
    decideRemoves(engine);
    startWindow();
    engine.snapshot.pendingOffers = {offer("incoming-1", "report.pdf"), offer("incoming-2", "photo.jpg")};
    engine.snapshot.conflicts = {conflict("conflict-1", "notes.txt")};
    // The spy has to exist before the offer is accepted, since it counts only signals sent after
    // its creation.
    QSignalSpy details(shell, &AppShell::detailsRequested);
    engine.push();
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-1"));
    // The prompt names its file and opens with the focus on the dialog, not on a button.
    QQuickItem* accept = findVisible("prompt-accept-incoming-1");
    ASSERT_NE(accept, nullptr);
    EXPECT_FALSE(accept->hasActiveFocus());
    // Both offers came in the same push, so this shows that the second one waits its turn.
    EXPECT_EQ(findPopup("incoming-prompt-offer:incoming-2"), nullptr);
    // The first Tab reaches the accept button; Space presses it.
    key(Qt::Key_Tab);
    // Space goes to whichever item has the focus, so the focus must have arrived before the key is
    // sent.
    ASSERT_TRUE(spinUntil([&] { return accept->hasActiveFocus(); }));
    key(Qt::Key_Space);
    // This wait relies on start-up leaving engine.calls empty; an earlier entry would end it
    // before the decision arrived.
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
    // The rename button reaches the engine as the number 2, ahead of the conflict's id.
    EXPECT_EQ(engine.calls.back(), "decideConflict 2 conflict-1");
}

// The hook of decideRemoves is not installed here: the snapshot is edited by hand, so a prompt can
// go only because of a push or closeActivePrompt, not because of an answer.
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
    // The offer is still in the snapshot, so this push presents it to the shell a second time.
    engine.push();
    // A prompt that must stay away gives nothing to wait for, so the loop gets time to open a
    // wrong one before the check.
    settle(40);
    EXPECT_EQ(findPopup("incoming-prompt-offer:incoming-8"), nullptr);
    click(findVisible("nav-receive"));
    // The card's name is the prefix "incoming-" followed by the id "incoming-8", hence the doubled
    // word.
    EXPECT_TRUE(waitFor("incoming-incoming-8"));
    EXPECT_TRUE(waitFor("accept-incoming-8"));
}

// A held refresh keeps the controller busy, so the first rejection is refused and must lead to a
// fresh prompt. Once the refresh is released, a second rejection has to go through.
TEST_F(WindowTest, AnOfferDecisionRefusedAsBusyIsPromptedAgain) {
    decideRemoves(engine);
    startWindow();
    engine.snapshot.pendingOffers = {offer("incoming-3", "a.bin")};
    engine.push();
    ASSERT_TRUE(waitForPopup("incoming-prompt-offer:incoming-3"));
    // Another command runs while the user answers: the controller refuses the decision.
    engine.holdCommands = true;
    // With holdCommands set, this refresh stays unfinished until release(), which keeps busy()
    // true while the prompt is answered.
    shell->controller()->refresh();
    ASSERT_TRUE(shell->controller()->busy());
    // The pointer is kept only to compare addresses. The popup behind it may be destroyed by the
    // time of the comparison, so it must not be dereferenced.
    QObject* first = findPopup("incoming-prompt-offer:incoming-3");
    click(findVisible("prompt-reject-incoming-3"));
    // The refused decision brings the prompt back instead of leaving the offer to time out.
    ASSERT_TRUE(spinUntil([&] {
        QObject* p = findPopup("incoming-prompt-offer:incoming-3");
        // Finding a prompt by name is not enough, as the old one may still be closing; only a
        // different object proves that it was opened again.
        return p && p != first;
    }));
    // The refusal happened in the controller, so the engine has not heard of the rejection.
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), QString("decideIncoming reject incoming-3")), 0);
    // Cleared before the release so that the second rejection is not held back the way the refresh
    // was.
    engine.holdCommands = false;
    engine.release();
    ASSERT_TRUE(spinUntil([&] { return !shell->controller()->busy(); }));
    ASSERT_TRUE(waitFor("prompt-reject-incoming-3"));
    click(findVisible("prompt-reject-incoming-3"));
    ASSERT_TRUE(spinUntil([&] {
        // Exactly one call: the refused click is not replayed once the controller is free, and
        // only the second click counts.
        return std::count(engine.calls.begin(), engine.calls.end(), QString("decideIncoming reject incoming-3")) == 1;
    }));
    ASSERT_TRUE(waitPopupGone("incoming-prompt-offer:incoming-3"));
}

// Follows the draft file through its life: submitText creates it, a refused drop leaves it alone,
// and an accepted drop removes it together with the text entry.
TEST_F(WindowTest, ATextStagedAsADraftIsReplacedByDroppedFilesAndDeleted) {
    startWindow();
    shell->submitText(QStringLiteral("hello there"));
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    // Checked with ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(shell->pendingDraftPath());
    // A copy of the path is needed, as pendingDraftPath() is empty later, when the file's removal
    // is checked.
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
    // The index runs from 0 to 1000, which makes 1,001 paths, one more than the 1,000 the message
    // allows.
    for (int i = 0; i < 1001; ++i) many << dir.filePath(QStringLiteral("x%1").arg(i));
    // Created just before the drop, so its count starts at zero whatever messages came earlier.
    QSignalSpy snacks(shell, &AppShell::snackBar);
    shell->dropPaths(many);
    ASSERT_TRUE(spinUntil([&] { return snacks.count() == 1; }));
    EXPECT_EQ(snacks[0][0].toString(), QStringLiteral("Dropped items could not be used. Choose regular files or folders (maximum 1,000)."));
    EXPECT_EQ(shell->selectionCount(), 1);
    EXPECT_TRUE(QFile::exists(draft));

    // Files dropped while a text is selected replace it; the staged text goes.
    shell->dropPaths({dir.filePath("a.txt")});
    // The count is 1 both before and after the replacement, so the wait must also look at isText;
    // on the count alone it would end at once.
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1 && !shell->selection().front().isText; }));
    EXPECT_FALSE(QFile::exists(draft));
    EXPECT_FALSE(shell->pendingDraftPath());
    EXPECT_TRUE(waitFor("send-selection"));

    // A 1,048,577-byte text changes nothing.
    shell->submitText(QString(1'048'577, QLatin1Char('x')));
    settle(30);
    // The dropped file must still be the selection; an accepted text would have made isText true.
    EXPECT_FALSE(shell->selection().front().isText);
}

TEST_F(WindowTest, SelectionsMergeAndGroupsAreRemovedWhole) {
    startWindow();
    // Creates Folder along with sub; without it the two files inside Folder could not be opened
    // for writing.
    QDir(dir.path()).mkpath("Folder/sub");
    for (const char* name : {"Folder/one.txt", "Folder/two.txt", "b.txt"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The QFile goes out of scope at the end of each pass, which flushes and closes it, so the
        // content is on disk before the drop.
        f.write("x");
    }
    shell->dropPaths({dir.filePath("Folder"), dir.filePath("b.txt")});
    // Three files were dropped but the count is 2: the folder is one entry, whatever it holds, and
    // b.txt is the other.
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 2; }));
    // The same paths again are duplicates: skipped with a message, the selection unchanged.
    QSignalSpy snacks(shell, &AppShell::snackBar);
    // The snack bar message is the sign that the duplicate was handled; only after it does an
    // unchanged count of 2 mean anything.
    shell->dropPaths({dir.filePath("b.txt")});
    ASSERT_TRUE(spinUntil([&] { return snacks.count() == 1; }));
    EXPECT_EQ(shell->selectionCount(), 2);
    ASSERT_TRUE(waitFor("remove-send-selection-" + dir.filePath("b.txt")));
    click(findVisible("remove-send-selection-" + dir.filePath("b.txt")));
    // What is left is the folder, still one entry for its two files, and clearing then takes the
    // count from 1 to 0.
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    click(findVisible("clear-send-selection"));
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 0; }));
    EXPECT_TRUE(waitGone("send-selection"));
}

// A send refused as busy must not consume what the user prepared. The first half sends during a
// held refresh, the second half sends the same draft for real.
TEST_F(WindowTest, ABusyRefusalOfASendKeepsTheSelectionAndItsDraft) {
    engine.snapshot.devices = {device(QString(32, QLatin1Char('a')), "Kitchen PC")};
    startWindow();
    shell->submitText(QStringLiteral("keep me"));
    ASSERT_TRUE(spinUntil([&] { return shell->pendingDraftPath().has_value(); }));
    const QString draft = *shell->pendingDraftPath();
    engine.holdCommands = true;
    shell->controller()->refresh();
    // The refresh above is still held, so the controller is busy and this send is refused.
    shell->sendTo(QString(32, QLatin1Char('a')));
    settle(20);
    engine.holdCommands = false;
    // Releasing the refresh also shows that the refused send was not queued: the selection and
    // draft are checked after the controller had the chance to run it.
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
    // A send leaves the file in place, unlike replacing or clearing the selection, which deletes a
    // staged file.
    EXPECT_TRUE(QFile::exists(draft));
    EXPECT_TRUE(shell->openDetailsId().isEmpty());  // a text transfer opens no details page
    ASSERT_TRUE(waitFor("task-outgoing-9"));
}

// The host's clipboard channel: an empty image reply, so the clipboard's text is used.
void serveClipboard(pelvane::channels::Messenger& m, int& reads) {
    // The handler keeps a reference to reads, so the caller's counter must stay alive for as long
    // as the host channel can be called.
    pelvane::channels::MethodChannel(m.host(), "pelvane/clipboard")
        .setMethodCallHandler([&reads](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult r) {
            // Just this method is counted, so one paste handled by the shell adds exactly one,
            // while every call gets the same reply.
            if (call.method == "readClipboardImage") ++reads;
            r.success(pelvane::channels::Value::map({{"status", "no_image"}}));
        });
}

// A paste handled by the shell shows up as one readClipboardImage call to the host. Counting those
// calls therefore tells whether the shell or something else took the key.
TEST_F(WindowTest, ControlVOnTheSendTabReadsTheClipboardOnlyWhenNothingElseTakesIt) {
    int reads = 0;
    serveClipboard(*messenger, reads);
    startWindow();
    QGuiApplication::clipboard()->setText(QStringLiteral("from the clipboard"));
    struct Case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        int tab;
        // True if the shell should act on the key, which then means one more read from the host.
        bool consumed;
    };
    // The one case that pastes stands last, so the refused ones run with an empty selection and
    // the whole table leaves exactly one entry behind.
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
        // Each case compares against the count just before its key press, so reads made earlier do
        // not disturb it.
        const int before = reads;
        key(Qt::Key_V, c.modifiers);
        settle(20);
        EXPECT_EQ(reads - before, c.consumed ? 1 : 0);
    }
    // The host reported no image, so the entry was built from the clipboard's text; that is why it
    // counts as both clipboard and text.
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    EXPECT_TRUE(shell->selection().front().isClipboard);
    EXPECT_TRUE(shell->selection().front().isText);

    // With the focus in a text field the field takes the paste.
    shell->chooseText();
    ASSERT_TRUE(waitFor("text-entry-input"));
    QQuickItem* input = findVisible("text-entry-input");
    // The key goes to the item with the focus, so pressing Control+V any earlier would test the
    // shell's shortcut instead of the field.
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    const int before = reads;
    key(Qt::Key_V, Qt::ControlModifier);
    settle(20);
    // An unchanged count shows that the field pasted by itself and the shell did not ask the host
    // as well.
    EXPECT_EQ(reads, before);
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("from the clipboard"));
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitPopupGone("text-entry-dialog"));
}

TEST_F(WindowTest, TheHotkeyIsStoredOnlyWhenTheHostRegistersIt) {
    std::vector<std::string> methods;
    // The handler refers to this variable, so changing it later changes what the host answers to
    // the next registration.
    QString answer = "conflict";
    pelvane::channels::MethodChannel(messenger->host(), "pelvane/screenshot")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult r) {
            // Records the calls in order, which lets the checks below compare whole sequences and
            // not just counts.
            methods.push_back(call.method);
            if (call.method == "registerHotkey") r.success(pelvane::channels::Value(answer));
            else r.success();
        });
    startWindow();
    // The default binding was restored and registered at start-up.
    ASSERT_TRUE(spinUntil([&] { return !methods.empty(); }));
    EXPECT_EQ(methods.front(), "registerHotkey");
    // The host answered "conflict" to this registration too, yet the label still shows the default
    // binding.
    EXPECT_EQ(shell->hotkeyLabel(), QStringLiteral("Shift+Super+A"));
    const QString file = dir.filePath("support/screenshot-hotkey");

    using Status = pelvane::ui::desktop::HotkeyRegistrationStatus;
    // Empty until the callback runs, which separates "not answered yet" from any real status.
    std::optional<Status> status;
    // Of the four flags only the middle two are set; once accepted, the binding reads "Ctrl+Alt+K"
    // in the label.
    shell->applyScreenshotHotkey(pelvane::ui::desktop::HotkeyBinding("K", false, true, true, false), [&](Status s) { status = s; });
    ASSERT_TRUE(spinUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, Status::conflict);
    EXPECT_EQ(shell->hotkeyLabel(), QStringLiteral("Shift+Super+A"));
    // A refused binding must leave no trace on disk, or it would be restored at the next start.
    EXPECT_FALSE(QFile::exists(file));

    answer = "ok";
    // Without the reset the wait below would end at once on the earlier conflict.
    status.reset();
    shell->applyScreenshotHotkey(pelvane::ui::desktop::HotkeyBinding("K", false, true, true, false), [&](Status s) { status = s; });
    ASSERT_TRUE(spinUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, Status::registered);
    EXPECT_EQ(shell->hotkeyLabel(), QStringLiteral("Ctrl+Alt+K"));

    // Pause unregisters while the dialog records keys; resume registers the binding again.
    methods.clear();
    shell->pauseScreenshotHotkey();
    shell->resumeScreenshotHotkey();
    // Waiting for both calls first lets the next line compare the exact order, with the
    // unregistering ahead of the registering.
    ASSERT_TRUE(spinUntil([&] { return methods.size() == 2; }));
    EXPECT_EQ(methods, (std::vector<std::string>{"unregisterHotkey", "registerHotkey"}));

    // Disabling asks the host to register nothing and stores "disabled".
    methods.clear();
    status.reset();
    shell->applyScreenshotHotkey(std::nullopt, [&](Status s) { status = s; });
    // No wait here: with nothing to register, the callback must have run before
    // applyScreenshotHotkey returns. The call to the host may come later and is waited for below.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Status::registered);
    ASSERT_TRUE(spinUntil([&] { return methods.size() == 1; }));
    EXPECT_EQ(methods, (std::vector<std::string>{"unregisterHotkey"}));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The word is stored instead of removing the file, so a disabled hotkey differs from one never
    // set, which has no file.
    EXPECT_EQ(f.readAll(), QByteArray("disabled"));
    EXPECT_TRUE(shell->hotkeyLabel().isEmpty());
}

// Covers the two awkward sender names, one too long and one empty, and the singular and plural of
// the file count.
TEST_F(WindowTest, IncomingNotificationsNameTheSenderInPlainText) {
    startWindow();
    const QString sixty(60, QLatin1Char('n'));
    // The third argument ends up in the count: 0 is announced as "1 file" and 3 as "3 files".
    IncomingOffer long_name = offer("incoming-4", "a.txt", 0);
    long_name.peerName = sixty;
    IncomingOffer empty = offer("incoming-5", "b.txt", 3);
    // With no name to show, the notification falls back to "Pelvane" and not to the peer's id.
    empty.peerName = "";
    empty.peerId = QString(32, QLatin1Char('e'));
    engine.snapshot.pendingOffers = {long_name, empty};
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return hostCalls("showIncomingNotification").size() == 2; }));
    const QStringList calls = hostCalls("showIncomingNotification");
    // The name of 60 letters is cut to 47 plus the ellipsis, 48 characters in all.
    EXPECT_TRUE(calls[0].contains(QString(47, QLatin1Char('n')) + QStringLiteral("…") + QStringLiteral(" wants to send 1 file. Open to respond.")))
        << calls[0].toStdString();
    EXPECT_TRUE(calls[0].contains("\"id\":\"incoming-4\"")) << calls[0].toStdString();
    EXPECT_TRUE(calls[1].contains("Pelvane wants to send 3 files. Open to respond.")) << calls[1].toStdString();
    // A withdrawn offer withdraws its notification.
    engine.snapshot.pendingOffers.removeFirst();
    engine.push();
    // Exactly one cancellation: the second offer is still pending, so its notification stays.
    ASSERT_TRUE(spinUntil([&] { return hostCalls("cancelIncomingNotification").size() == 1; }));
    EXPECT_TRUE(hostCalls("cancelIncomingNotification")[0].contains("incoming-4"));
}

TEST_F(WindowTest, ClipboardAndScreenshotOutcomesShowTheirMessages) {
    // Both replies are captured by reference, so each case below only has to assign a new value
    // before it acts.
    pelvane::channels::Value clipboardReply;
    pelvane::channels::MethodChannel(messenger->host(), "pelvane/clipboard")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall&, pelvane::channels::MethodResult r) {
            r.success(clipboardReply);
        });
    pelvane::channels::Value captureReply;
    pelvane::channels::MethodChannel(messenger->host(), "pelvane/screenshot")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult r) {
            // Only startCapture gets the prepared reply; other calls on this channel, such as
            // registering the hotkey at start-up, are answered with "ok".
            if (call.method == "startCapture") r.success(captureReply);
            else r.success(pelvane::channels::Value("ok"));
        });
    startWindow();
    // A "no_image" reply makes the shell turn to the clipboard's text, so leftover text would
    // become a selection instead of the "clipboardEmpty" message.
    QGuiApplication::clipboard()->clear();
    QSignalSpy snacks(shell, &AppShell::snackBar);
    using pelvane::channels::Value;
    struct Case {
        const char* name;
        Value reply;
        // Holds a key for catalogueText, not the wording itself, so a changed translation does not
        // break the table.
        const char* text;  // the message; empty: none
    };
    // The status alone does not always decide the message: "too_large" gives the selection limit
    // with "too_many_files" but the image message with "image_too_large".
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
        // Waits for one message more than before this case, so that a message from an earlier case
        // cannot satisfy it.
        ASSERT_TRUE(spinUntil([&] { return snacks.count() == before + 1; }));
        EXPECT_EQ(snacks.last().value(0).toString(), catalogueText(c.text));
        EXPECT_TRUE(snacks.last().value(1).toBool());  // replaces the message on screen
        EXPECT_EQ(shell->selectionCount(), 0);
    }

    // A staged image replaces the selection and becomes the draft; a capture too.
    QFile png(dir.filePath("support/outgoing-clipboard/shot.png"));
    // The folder must exist before the file is opened for writing; constructing the QFile above
    // did not touch the disk.
    QDir().mkpath(dir.filePath("support/outgoing-clipboard"));
    ASSERT_TRUE(png.open(QIODevice::WriteOnly));
    png.write("png");
    png.close();
    // The size of 3 matches the three bytes written to the file.
    captureReply = Value::map({{"status", "captured"}, {"path", Value(png.fileName())}, {"displayName", "shot.png"},
                               {"size", std::int32_t{3}}});
    // Starts from the Receive tab so that ending on Send proves the capture switched tabs.
    shell->setCurrentTab(AppShell::receive);
    shell->captureScreenshot();
    ASSERT_TRUE(spinUntil([&] { return shell->selectionCount() == 1; }));
    EXPECT_EQ(shell->currentTab(), AppShell::send);
    EXPECT_EQ(shell->pendingDraftPath(), png.fileName());
    EXPECT_TRUE(shell->selection().front().isClipboard);
    // The message may arrive after the selection changes, hence its own wait. Calling last() is
    // valid because the clipboard cases already left messages in the spy.
    ASSERT_TRUE(spinUntil([&] { return snacks.last().value(0).toString() == catalogueText("screenshotCopied"); }));
    // Clearing the selection deletes the staged screenshot.
    shell->clearSelection();
    // Checked without a wait, so clearSelection has to delete the file before it returns.
    EXPECT_FALSE(QFile::exists(png.fileName()));

    // An empty text marks the outcomes that must stay silent: cancelling a capture, or asking for
    // one while another runs.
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
        // Gives a message time to appear, which matters most for the silent cases, where there is
        // nothing to wait for.
        settle(10);
        // True when the first character is not the terminator, that is, when the case expects a
        // message.
        if (*c.text) {
            ASSERT_EQ(snacks.count(), before + 1);
            EXPECT_EQ(snacks.last().value(0).toString(), catalogueText(c.text));
        } else {
            EXPECT_EQ(snacks.count(), before);
        }
    }
    // A denied permission is reported through this signal and answered with a dialog.
    QSignalSpy permission(shell, &AppShell::permissionDialogRequested);
    captureReply = Value::map({{"status", "permission_denied"}});
    shell->captureScreenshot();
    ASSERT_TRUE(spinUntil([&] { return permission.count() == 1; }));
    EXPECT_TRUE(waitForPopup("screenshot-permission-dialog"));
}

TEST_F(WindowTest, HostEventsReachTheEngine) {
    startWindow();
    // Three events become three engine calls: networkChanged and resumed both arrive as
    // "networkChanged", which makes the two expected below, and the restricted firewall status
    // arrives as "discoveryStatus 2".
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
    // The 18 bytes are the length of "the received words" (3 + 1 + 8 + 1 + 5). The dialog compares
    // this number with the stored file, so text and size must change together.
    t.totalBytes = 18;
    t.textPreview = "the received words";
    // Set before startWindow, so the card is there from the first snapshot and no push is needed.
    engine.snapshot.transfers = {t};
    startWindow();
    click(findVisible("nav-receive"));
    ASSERT_TRUE(waitFor("task-incoming-12"));
    click(findVisible("task-incoming-12"));
    ASSERT_TRUE(waitForPopup("received-text-dialog-incoming-12"));
    ASSERT_TRUE(waitFor("received-text-piece"));
    // The item can be visible before its text is filled in, so the content gets a wait of its own.
    ASSERT_TRUE(spinUntil([&] { return findVisible("received-text-piece")->property("text").toString() == "the received words"; }));
    ASSERT_TRUE(waitFor("copy-received-text"));
    click(findVisible("copy-received-text"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("the received words"));
    // The dialog closes by itself after the copy.
    EXPECT_TRUE(waitPopupGone("received-text-dialog-incoming-12"));

    // The same file no longer matching the transfer's size is never shown.
    stored.open(QIODevice::Append);
    // One byte more makes the file 19 bytes against the recorded 18. The dialog still opens, but
    // without its content item.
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
    // A count above zero means that a code was really generated, not just that an empty image item
    // is shown.
    EXPECT_GT(findVisible("fallback-qr-image")->property("modules").toInt(), 0);
    ASSERT_TRUE(waitFor("copy-fallback-address-10.0.0.5:40123"));
    click(findVisible("copy-fallback-address-10.0.0.5:40123"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("10.0.0.5:40123"));
    // The add-device tab: an empty input is refused with its message in the box.
    click(findVisible("device-dialog-tab-addDevice"));
    ASSERT_TRUE(waitFor("connect-fallback"));
    click(findVisible("connect-fallback"));
    ASSERT_TRUE(waitFor("fallback-connection-error"));
    // The trailing space keeps the match to calls of the form "add <address>"; the empty input
    // must have been stopped before the engine.
    EXPECT_EQ(std::count_if(engine.calls.begin(), engine.calls.end(), [](const QString& c) { return c.startsWith("add "); }), 0);
    // A link typed in goes to the engine; success closes the dialog.
    QQuickItem* input = findVisible("fallback-connection-input");
    // Typed keys go to the item with the focus, and the click on the connect button may have moved
    // it elsewhere.
    input->forceActiveFocus();
    // The address is plain ASCII, so toLatin1 loses nothing; each character is sent as a separate
    // key press, as if typed.
    for (QChar c : QStringLiteral("10.0.0.7:4000")) QTest::keyClick(view.get(), c.toLatin1());
    key(Qt::Key_Return);
    EXPECT_TRUE(waitPopupGone("fallback-connection-dialog"));
    EXPECT_EQ(engine.calls.back(), QStringLiteral("add 10.0.0.7:4000"));
}

// Builds the window step by step instead of calling startWindow, because here the first start is
// meant to fail.
TEST_F(WindowTest, AFailedStartShowsItsCodeAndRetryRepeatsIt) {
    // One failure only, set before the app is loaded: the first start uses it up, so the retry can
    // succeed.
    engine.failStartups = 1;
    view = std::make_unique<QQuickView>();
    view->resize(1100, 760);
    // The app is handed the view and the messenger, so both must exist before it is made.
    app = std::make_unique<PelvaneApp>(*view, *messenger, &engine, nullptr);
    shell = &app->shell();
    app->load();
    view->show();
    ASSERT_TRUE(waitFor("dashboard-failed"));
    ASSERT_TRUE(waitFor("dashboard-failed-retry"));
    click(findVisible("dashboard-failed-retry"));
    // The first snapshot is the proof that the retry started the engine; the failure page has to
    // give way to the Send tab after that.
    ASSERT_TRUE(spinUntil([&] { return shell->controller()->hasSnapshot(); }));
    EXPECT_TRUE(waitGone("dashboard-failed"));
    EXPECT_TRUE(waitFor("sendPage"));
}

TEST_F(WindowTest, RefusalsAndAStoppedStreamShowInTheBanner) {
    startWindow();
    // The error is kept for the next command, which is the refresh below.
    engine.nextError = DashboardErrorCode::peerUnavailable;
    shell->controller()->refresh();
    ASSERT_TRUE(waitFor("dashboard-message"));
    EXPECT_EQ(findVisible("dashboard-message-text")->property("text").toString(), catalogueText("messagePeerUnavailable"));
    click(findVisible("dashboard-message-dismiss"));
    // The first message must be gone before the stream fails, or the next wait for the banner
    // would match the old one.
    EXPECT_TRUE(waitGone("dashboard-message"));
    // The stream ends: the banner says so and commands go on.
    engine.failStream();
    ASSERT_TRUE(waitFor("dashboard-message"));
    EXPECT_EQ(findVisible("dashboard-message-text")->property("text").toString(), catalogueText("messageUpdatesStopped"));
    shell->controller()->refresh();
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "refresh" && !shell->controller()->busy(); }));
    // Losing the stream does not discard the state already received, so the window keeps showing
    // it.
    EXPECT_TRUE(shell->controller()->hasSnapshot());
}


TEST_F(WindowTest, CardsOfferTheActionsOfTheirState) {
    TransferTask failed = task("outgoing-1", TransferDirection::send, TransferTaskStatus::failed);
    // A code the window does not know must still be shown as diagnostic text, while the rejection
    // code below marks a failure that offers no retry.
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
    // The fixture's task() supplies the byte counts; they give a quarter done, on a scale from 0
    // to 1.
    EXPECT_DOUBLE_EQ(findVisible("progress-outgoing-3")->property("value").toDouble(), 0.25);
    click(findVisible("resume-outgoing-2"));
    // Resuming reaches the engine as "control 1"; the confirmed cancel further down arrives as
    // "control 2".
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "control 1 outgoing-2"; }));
    // Cancelling asks first.
    ASSERT_TRUE(spinUntil([&] { return !shell->controller()->busy(); }));
    click(findVisible("cancel-outgoing-3"));
    // The confirm button must be on screen before it is clicked; the first click sends nothing by
    // itself.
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
    // Preferences are tied to the verified identity, here 64 characters, and not to the shorter
    // device id of 32.
    verified.verified = true;
    verified.verifiedIdentity = QString(64, QLatin1Char('a'));
    DashboardDevice manual = device("fallback-1234", "Manual 10.0.0.2:4000", false);
    manual.platform = "Manual connection";
    // The manual device is listed first on purpose; otherwise the pinned device would already lead
    // and the reordering would prove nothing.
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
        // Role UserRole + 1 returns the device id in this model, so row 0 must hold the pinned
        // device while both rows remain.
        return model->rowCount() == 2 && model->data(model->index(0), Qt::UserRole + 1).toString() == id;
    }));
    EXPECT_TRUE(waitFor("pinned-icon-" + id));
    ASSERT_TRUE(waitFor("auto-receive-" + id));
    EXPECT_TRUE(findVisible("auto-receive-" + id)->isEnabled());
    click(findVisible("auto-receive-" + id));
    // The rule is sent under the verified identity, and the final 1 stands for switched on.
    ASSERT_TRUE(spinUntil([&] { return engine.calls.back() == "rule " + verified.verifiedIdentity + " 1"; }));
}

// A paired device is listed under its connection id until discovery finds it under its own
// id; its tag shows the code of the identity it proved all along, so the code a user compares
// does not change when discovery finds it.
TEST_F(WindowTest, APairedDeviceKeepsTheCodeOfItsIdentity) {
    // The identity is 4 + 60 = 64 characters. Its first four, in capitals, are the expected code
    // "51B0".
    const QString identity = "51b0" + QString(60, QLatin1Char('e'));
    // The connection id starts with different characters, 0489, so a code wrongly taken from the
    // id would show up in the check.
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
    // With no identity to go by, the code comes from the four characters after "fallback-", so
    // 7c3a becomes "7C3A".
    EXPECT_EQ(findVisible("device-code-" + manual.deviceId)->property("label").toString(), "7C3A");

    // The device's own id is the first 32 characters of its identity, so it also begins with 51b0.
    DashboardDevice discovered = device(identity.left(32), "Studio");
    discovered.verified = true;
    discovered.verifiedIdentity = identity;
    // The discovered entry takes the place of the paired one in a single push, as the same device
    // under a new id.
    engine.snapshot.devices = {discovered, manual};
    engine.push();
    ASSERT_TRUE(waitFor("device-code-" + discovered.deviceId));
    EXPECT_EQ(findVisible("device-code-" + discovered.deviceId)->property("label").toString(), "51B0");
}

// Asks the window's event loop from another thread, again and again, whether it answers; notes a
// question left unanswered past the deadline (a window that stopped answering).
}  // namespace
}  // namespace pelvane::app::testing
