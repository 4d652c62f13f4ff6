// The Settings tab's rules without a window: the hotkey recorder over key events, the About
// tile over update states, the install rows, the remark and name limits, the diagnostics rows
// and the storage tile's threshold and clearing.

#include <pelvane/testing/temp_dir.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/settings/about_tile.hpp>
#include <pelvane/ui/settings/forms.hpp>
#include <pelvane/ui/settings/hotkey_recorder.hpp>
#include <pelvane/ui/settings/settings_backend.hpp>
#include <pelvane/ui/settings/storage_tile.hpp>

#include <QAbstractItemModelTester>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace {

using namespace pelvane::ui;
using namespace pelvane::ui::settings;
using desktop::HotkeyBinding;
using Status = desktop::HotkeyRegistrationStatus;

// Drives the event loop so that queued answers arrive. The condition is checked before the
// deadline, so one that already holds succeeds even with no time left.
[[maybe_unused]] bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Hotkey operations whose answers the test gives.
class ScriptedHotkeys : public HotkeyOperations {
public:
    // What the recorder shows as its starting combination; a test resets it to begin with none.
    std::optional<HotkeyBinding> inForce = HotkeyBinding::defaultForCurrentPlatform();
    // The operations in call order, as text, so that tests can compare whole sequences.
    std::vector<QString> calls;
    // One callback per apply that has not been answered, oldest first.
    std::deque<std::function<void(Status)>> pending;

    std::optional<HotkeyBinding> current() const override { return inForce; }
    // Answers at once, within the call; the Late variant below holds the answer back instead.
    void pause(std::function<void()> done) override {
        calls.push_back("pause");
        done();
    }
    void resume(std::function<void()> done) override {
        calls.push_back("resume");
        done();
    }
    // Only records the request and keeps its callback, which leaves the recorder in its saving
    // state until answer() is called.
    void apply(const std::optional<HotkeyBinding>& binding, std::function<void(Status)> done) override {
        calls.push_back("apply " + (binding ? binding->toStorageString() : QString("disabled")));
        pending.push_back(std::move(done));
    }
    // Needs an outstanding apply. The callback leaves the queue before it runs, so it may start
    // another apply without disturbing the order.
    void answer(Status status) {
        auto done = std::move(pending.front());
        pending.pop_front();
        done(status);
    }
};

// Sends one key press to the recorder as Qt delivers it, with the keyboard's state as given.
bool press(HotkeyRecorder& recorder, int key, Qt::KeyboardModifiers held, Qt::KeyboardModifiers eventFlags = {}) {
    // sendEvent delivers within the call, so the replaced source is needed just for these lines
    // and is cleared right after. It is static, and one left behind would reach later tests.
    HotkeyRecorder::setModifierSource([held] { return held; });
    QKeyEvent event(QEvent::KeyPress, key, held | eventFlags);
    QCoreApplication::sendEvent(&recorder, &event);
    HotkeyRecorder::setModifierSource({});
    // A QKeyEvent starts out accepted, so false means the recorder ignored the key and let it
    // travel on.
    return event.isAccepted();
}

// The rows share one recorder, so their order matters: each row starts from the label and error
// the row before it left.
TEST(HotkeyRecorder, KeyEventsAsATable) {
    ScriptedHotkeys ops;
    HotkeyRecorder recorder;
    recorder.setOperations(&ops);
    ASSERT_EQ(recorder.label(), QStringLiteral("Shift+Super+A"));
    QSignalSpy finished(&recorder, &HotkeyRecorder::finished);

    // handled is what press returns; label and error are the recorder's state after the key.
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers held;
        Qt::KeyboardModifiers eventFlags;
        bool handled;
        QString label;  // the pending binding afterwards
        QString error;
    };
    const Qt::KeyboardModifiers none;
    // Traced: modifiers alone leave Shift+Super+A; Shift+Q is refused with "invalid" but keeps
    // that label; F5 replaces it and clears the error; the ignored keypad key leaves F5 standing.
    // After Q alone, "invalid" lasts through Tab, Return and Space until Alt+F12 clears it.
    const Case cases[] = {
        {"shift alone", Qt::Key_Shift, Qt::ShiftModifier, none, false, "Shift+Super+A", ""},
        {"super alone", Qt::Key_Meta, Qt::MetaModifier, none, false, "Shift+Super+A", ""},
        {"control and alt alone", Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, none, false, "Shift+Super+A", ""},
        {"shift+Q is no combination", Qt::Key_Q, Qt::ShiftModifier, none, true, "Shift+Super+A", "invalid"},
        {"F5 alone is one", Qt::Key_F5, none, none, true, "F5", ""},
        {"keypad 5 names no key", Qt::Key_5, Qt::ControlModifier, Qt::KeypadModifier, false, "F5", ""},
        {"control+alt+K", Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, none, true, "Ctrl+Alt+K", ""},
        {"super+shift+7 from the main keys", Qt::Key_7, Qt::MetaModifier | Qt::ShiftModifier, none, true, "Shift+Super+7", ""},
        {"Q alone", Qt::Key_Q, none, none, true, "Shift+Super+7", "invalid"},
        {"tab travels on", Qt::Key_Tab, none, none, false, "Shift+Super+7", "invalid"},
        {"return travels on", Qt::Key_Return, none, none, false, "Shift+Super+7", "invalid"},
        {"space travels on", Qt::Key_Space, none, none, false, "Shift+Super+7", "invalid"},
        {"a valid one clears the flag", Qt::Key_F12, Qt::AltModifier, none, true, "Alt+F12", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(press(recorder, c.key, c.held, c.eventFlags), c.handled);
        EXPECT_EQ(recorder.label(), c.label);
        EXPECT_EQ(recorder.error(), c.error);
    }
    // The modifiers come from the keyboard's state, not from the event's own record.
    HotkeyRecorder::setModifierSource([] { return Qt::KeyboardModifiers(Qt::ControlModifier); });
    // The event claims no modifier while the source reports Control; the label Ctrl+J shows which
    // one counts.
    QKeyEvent stale(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier);
    QCoreApplication::sendEvent(&recorder, &stale);
    HotkeyRecorder::setModifierSource({});
    EXPECT_EQ(recorder.label(), QStringLiteral("Ctrl+J"));
    // All the keys so far changed only the draft; nothing reaches the operations before save().
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_EQ(finished.count(), 0);

    // Escape closes with false even after a new combination; nothing is applied.
    EXPECT_TRUE(press(recorder, Qt::Key_Escape, {}));
    // An assertion that stops the test, since the next line reads the first recorded signal.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(ops.calls.empty());
}

// Follows one recorder through save, refusal, further attempts and success. finished stays silent
// until an apply is answered with registered.
TEST(HotkeyRecorder, SavingAnswersAndIgnoresKeys) {
    ScriptedHotkeys ops;
    HotkeyRecorder recorder;
    recorder.setOperations(&ops);
    QSignalSpy finished(&recorder, &HotkeyRecorder::finished);

    press(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    recorder.save();
    EXPECT_TRUE(recorder.saving());
    // The stored form differs from the label: "control+alt+K" here, "Ctrl+Alt+K" on screen.
    EXPECT_EQ(ops.calls, std::vector<QString>{"apply control+alt+K"});
    // While saving keys go by, Escape included, and buttons do nothing.
    EXPECT_FALSE(press(recorder, Qt::Key_F3, {}));
    EXPECT_FALSE(press(recorder, Qt::Key_Escape, {}));
    recorder.save();
    recorder.reset();
    // Still the one apply from the first save; the second save and the reset had no effect.
    EXPECT_EQ(ops.pending.size(), 1u);
    EXPECT_EQ(recorder.label(), QStringLiteral("Ctrl+Alt+K"));

    // A conflict keeps the dialog with its line; another valid combination clears it.
    ops.answer(Status::conflict);
    EXPECT_FALSE(recorder.saving());
    EXPECT_EQ(recorder.error(), QStringLiteral("conflict"));
    EXPECT_EQ(finished.count(), 0);
    // F6 becomes the new draft, and it is what the loop below saves each time.
    press(recorder, Qt::Key_F6, {});
    EXPECT_EQ(recorder.error(), QString());

    struct Answer {
        Status status;
        const char* line;
    };
    for (const Answer a : {Answer{Status::failed, "failed"}, Answer{Status::unsupported, "failed"},
                           Answer{Status::invalid, "invalid"}}) {
        // A refused save leaves the dialog open with its draft, so the same recorder can save
        // again in the next round. failed and unsupported share one error line.
        recorder.save();
        ops.answer(a.status);
        EXPECT_EQ(recorder.error(), QString(a.line));
    }
    EXPECT_EQ(finished.count(), 0);

    // Disable then Save applies none and closes with true.
    recorder.disable();
    // No draft is a valid choice to save: it reaches apply as an empty optional, which the script
    // records as "disabled".
    EXPECT_FALSE(recorder.hasDraft());
    recorder.save();
    EXPECT_EQ(ops.calls.back(), QStringLiteral("apply disabled"));
    ops.answer(Status::registered);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());

    // Reset then Save applies Shift+Super+A.
    HotkeyRecorder second;
    // With no hotkey in force a recorder starts without a draft, so the combination applied below
    // can only come from reset().
    ops.inForce.reset();
    second.setOperations(&ops);
    EXPECT_FALSE(second.hasDraft());
    second.reset();
    second.save();
    // The stored form says "meta" where the label says "Super".
    EXPECT_EQ(ops.calls.back(), QStringLiteral("apply shift+meta+A"));
}

// openDialog pauses the hotkey first and asks for the dialog once the pause is answered. Closing
// with false resumes it; closing with true does not.
TEST(HotkeyRecorder, DialogProtocolResumesUnlessSaved) {
    ScriptedHotkeys ops;
    QSignalSpy requested(&ops, &HotkeyOperations::dialogRequested);
    ops.openDialog();
    ASSERT_EQ(requested.count(), 1);
    ops.openDialog();  // one dialog at a time
    // The second request was dropped, and "pause" also appears only once in the calls below.
    EXPECT_EQ(requested.count(), 1);
    ops.dialogFinished(false);
    EXPECT_EQ(ops.calls, (std::vector<QString>{"pause", "resume"}));

    ops.calls.clear();
    ops.openDialog();
    ops.dialogFinished(true);
    EXPECT_EQ(ops.calls, std::vector<QString>{"pause"});

    // The tab went away while pausing: resume at once, no dialog.
    ops.calls.clear();
    // On the heap so that it can be deleted between the pause and its answer.
    auto* tab = new QObject;
    // Keeps the pause callback instead of running it, and does not log "pause", which is why the
    // list below holds "resume" alone.
    struct Late : ScriptedHotkeys {
        std::function<void()> paused;
        void pause(std::function<void()> done) override { paused = std::move(done); }
    } late;
    QSignalSpy lateRequested(&late, &HotkeyOperations::dialogRequested);
    late.openDialog(tab);
    delete tab;
    // The answer arrives after the tab is gone, so the hotkey must come back without a dialog
    // being requested.
    late.paused();
    EXPECT_EQ(lateRequested.count(), 0);
    EXPECT_EQ(late.calls, std::vector<QString>{"resume"});
}


// ---- About tile ----

const l10n::AppLocalizations& english() {
    // Static, because the returned reference has to outlive the call.
    static l10n::AppStrings strings;
    // The initialiser of a static runs once, so the locale is set on the first call only.
    static const bool loaded = strings.setLocale("en");
    (void)loaded;
    return strings.catalogue();
}

TEST(AboutTile, StatusAndButtonsByState) {
    using C = UpdateTileState::Channel;
    using A = UpdateTileState::Action;
    using B = AboutTileView::MainButton;
    using I = AboutTileView::Icon;
    // Turns a state into one with a pending update. It works on a copy, so web, self and store
    // stay as they are for the other rows. The version and build give "1.2.3 (45)", and the
    // package is 10 MiB.
    const auto notice = [](UpdateTileState s, A action) {
        s.hasNotice = true;
        s.action = action;
        s.noticeVersion = "1.2.3";
        s.noticeBuild = 45;
        s.packageSize = 10485760;
        s.noticeMessage = "What is new";
        return s;
    };
    // The base states: web is the website build that cannot update itself, self is the same with
    // self-update, store is the store build, and checked is web after a check.
    UpdateTileState web;
    web.channel = C::linuxWebsite;
    UpdateTileState self = web;
    self.canSelfUpdate = true;
    UpdateTileState store;
    store.channel = C::store;
    UpdateTileState checked = web;
    checked.checked = true;

    struct Case {
        const char* name;
        UpdateTileState state;
        const char* status;
        B button;
        bool later;
        bool expanded;
        bool checkButton;
        I icon;
    };
    // Applies a change to a copy of the state, so that a row can be written as one expression.
    const auto with = [](UpdateTileState s, auto change) {
        change(s);
        return s;
    };
    // Rows that differ in one input show which rule wins. An optional notice offers the store
    // button on web and the download button on self; later disappears when the notice is silenced
    // or required. In the store build, silenced reads the same as optional. A manual_install error
    // takes the restart button away from a staged update.
    const Case cases[] = {
        {"no channel yet", UpdateTileState{}, "Not checked yet.", B::none, false, false, false, I::info},
        {"never checked", web, "Not checked yet.", B::none, false, false, true, I::info},
        {"up to date", checked, "You are up to date.", B::none, false, false, true, I::current},
        {"a failed check", with(web, [](auto& s) { s.checkFailed = true; }), "Could not check or download the update. Please retry.",
         B::none, false, false, true, I::error},
        {"optional on the website without self-update: the landing page", notice(web, A::optional),
         "New version 1.2.3 (45) available", B::store, true, true, false, I::newRelease},
        {"optional in an install folder: download", notice(self, A::optional), "New version 1.2.3 (45) available",
         B::download, true, true, false, I::newRelease},
        {"silenced", notice(self, A::silenced), "Automatic update reminders are paused. You can check manually.",
         B::download, false, true, false, I::newRelease},
        {"required", notice(self, A::required), "Update required · 1.2.3 (45)", B::download, false, true, false,
         I::newRelease},
        {"staged", with(notice(self, A::optional), [](auto& s) { s.staged = true; }),
         "Update downloaded. It installs when you quit the app, or restart now.", B::restart, false, true, false,
         I::newRelease},
        {"staged, manual install", with(notice(self, A::optional), [](auto& s) { s.staged = true; s.error = "manual_install"; }),
         "This copy can't update itself. Download the latest installer from the website.", B::none, false, true, false,
         I::error},
        {"waiting for transfers", with(notice(self, A::optional), [](auto& s) { s.error = "waiting"; }),
         "Finish active transfers, then retry the update download.", B::download, true, true, false, I::newRelease},
        {"store, optional: only the store button", notice(store, A::optional), "New version 1.2.3 (45) available",
         B::store, false, true, false, I::newRelease},
        {"store, silenced still reads available", notice(store, A::silenced), "New version 1.2.3 (45) available",
         B::store, false, true, false, I::newRelease},
        {"downloading", with(notice(self, A::optional), [](auto& s) { s.downloading = true; s.downloadedBytes = 5242880; }),
         "Downloading the update…", B::none, false, true, false, I::newRelease},
        {"installing", with(notice(self, A::optional), [](auto& s) { s.installing = true; }), "Restarting to update…",
         B::none, false, true, false, I::newRelease},
        {"checking", with(checked, [](auto& s) { s.checking = true; }), "Checking for updates…", B::none, false, false,
         true, I::current},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AboutTileView v = aboutTileView(c.state, english());
        EXPECT_EQ(v.status.toStdString(), c.status);
        EXPECT_EQ(v.mainButton, c.button);
        EXPECT_EQ(v.later, c.later);
        EXPECT_EQ(v.expanded, c.expanded);
        EXPECT_EQ(v.checkButton, c.checkButton);
        EXPECT_EQ(v.icon, c.icon);
        // The message is expected just when there is a notice with an action and the tile is not
        // busy, so it disappears while downloading or installing.
        EXPECT_EQ(v.message.isEmpty(), !(c.state.hasNotice && c.state.action != A::none) || v.busy);
    }

    // The figure while downloading; none without a package size (the bar runs without a value).
    UpdateTileState downloading = notice(self, A::optional);
    downloading.downloading = true;
    // 5242880 of 10485760 bytes is half, which gives 0.5, "5.0 / 10.0 MB" and 50%.
    downloading.downloadedBytes = 5242880;
    AboutTileView v = aboutTileView(downloading, english());
    ASSERT_TRUE(v.progress.has_value());
    EXPECT_DOUBLE_EQ(*v.progress, 0.5);
    EXPECT_EQ(v.figure, QStringLiteral("5.0 / 10.0 MB · 50%"));
    EXPECT_TRUE(v.busy);
    // Without a size no share can be worked out, so the progress has no value instead of 0.
    downloading.packageSize = 0;
    v = aboutTileView(downloading, english());
    EXPECT_FALSE(v.progress.has_value());
    EXPECT_TRUE(v.figure.isEmpty());
}

// ---- install rows ----

TEST(InstallDialog, FiveRowsWithTheirAnchors) {
    // Its own strings instead of english(), because the test switches the language and the shared
    // object must stay English.
    l10n::AppStrings strings;
    ASSERT_TRUE(strings.setLocale("en"));
    const QList<InstallRow> rows = installRows(strings);
    struct Row {
        const char* anchor;
        const char* title;
        const char* subtitle;
    };
    const Row expected[] = {
        {"android", "Android", "Google Play · Website download"},
        {"ios", "iPhone / iPad", "App Store"},
        {"windows", "Windows", "Website download"},
        {"mac", "Mac", "Mac App Store · Website download"},
        {"linux", "Linux", "Website download"},
    };
    // Stops the test on a wrong count, since the loop indexes rows up to 4.
    ASSERT_EQ(rows.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].anchor);
        EXPECT_EQ(rows[i].anchor.toStdString(), expected[i].anchor);
        EXPECT_EQ(rows[i].title.toStdString(), expected[i].title);
        EXPECT_EQ(rows[i].subtitle.toStdString(), expected[i].subtitle);
        // All rows lead to the same page; only the fragment tells the platforms apart.
        EXPECT_EQ(rows[i].uri.path(), QStringLiteral("/getapp/"));
        EXPECT_EQ(rows[i].uri.fragment().toStdString(), expected[i].anchor);
        EXPECT_EQ(rows[i].uri.scheme(), QStringLiteral("https"));
    }
    ASSERT_TRUE(strings.setLocale("de"));
    // Row 4 is Linux. The rows are built anew by this call, so they take the language set just
    // before.
    EXPECT_EQ(installRows(strings)[4].subtitle, QStringLiteral("Download von der Website"));
}

// ---- names and remarks ----

TEST(NameLimits, CharactersAreGraphemeClusters) {
    // Plain letters: 33 are cut to 32.
    EXPECT_EQ(limitCharacters(QString(33, 'a'), 32), QString(32, 'a'));
    // Three emoji of two UTF-16 units each and two joiners make 8 units, yet count as one
    // character.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // one character
    QString many;
    for (int i = 0; i < 33; ++i) many += family;
    // 32 characters of 8 units are 256 units. A limit on units would cut far earlier and could
    // split an emoji.
    EXPECT_EQ(limitCharacters(many, 32).size(), 32 * family.size());
    EXPECT_EQ(SettingsBackend::characterCount(many), 33);
    // A letter and its combining accent are two units but one character, so a limit of 1 keeps
    // both.
    EXPECT_EQ(limitCharacters("e\u0301", 1), QStringLiteral("e\u0301"));
}

// Runs each text through a new form over the same preferences and checks both the form's answer
// and what is stored afterwards.
TEST(RemarkForm, RefusesWhatThePreferencesRefuse) {
    pelvane::test_support::TempDir t;
    const QString dir = QString::fromStdString(t.path().string());
    // The preferences live in the temporary folder, so nothing of the user's own is read or
    // written.
    desktop::DevicePreferences preferences([dir] { return dir; });
    l10n::AppStrings strings;
    strings.setLocale("en");
    const QString help = strings.deviceNameHelp();
    const QString id = QString(32, 'a');

    QString emoji;
    // One character over the limit of 32, with no combining marks involved.
    for (int i = 0; i < 33; ++i) emoji += QStringLiteral("\U0001F600");
    QString heavy;  // 32 characters, 4 bytes each plus a combining mark: 192 bytes
    for (int i = 0; i < 32; ++i) heavy += QStringLiteral("\U0001F600\u0301");
    struct Case {
        const char* name;
        QString text;
        bool accepted;
        // What the preferences hold after the row, not merely what the row wrote; no value means
        // no remark.
        std::optional<QString> stored;
    };
    // The order matters: "  Desk  " is stored as "Desk", and the refused rows after it must leave
    // that in place. The 32-character row replaces it, and the blank row removes the remark.
    const Case cases[] = {
        {"plain", "Kitchen laptop", true, QString("Kitchen laptop")},
        {"trimmed", "  Desk  ", true, QString("Desk")},
        {"left-to-right mark", "Desk\u200E", false, QString("Desk")},
        {"right-to-left mark", "\u200FDesk", false, QString("Desk")},
        {"line break", "Desk\nTwo", false, QString("Desk")},
        {"control character", QString("Desk") + QChar(0x07), false, QString("Desk")},
        {"33 characters", emoji, false, QString("Desk")},
        {"over 128 bytes", heavy, false, QString("Desk")},
        {"32 characters", QString(32, 'x'), true, QString(32, 'x')},
        {"blanks remove it", "   ", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemarkForm form(preferences, strings, QString(), id, QString());
        QSignalSpy accepted(&form, &RemarkForm::accepted);
        form.setText(c.text);
        form.save();
        if (c.accepted) {
            // Acceptance may arrive through the event loop after save() has returned, so it is
            // waited for; a refusal is checked at once.
            ASSERT_TRUE(spinUntil([&] { return accepted.count() == 1; }));
            EXPECT_TRUE(form.error().isEmpty());
        } else {
            EXPECT_EQ(form.error(), help);
            // A refusal must not leave the form saving, or it could not be used again.
            EXPECT_FALSE(form.saving());
            // Every edit clears the line.
            form.setText(c.text + "x");
            EXPECT_TRUE(form.error().isEmpty());
        }
        // Checked for refused rows too: the earlier remark has to survive.
        EXPECT_EQ(preferences.remarkForId(id), c.stored);
    }
    // A device without a key cannot carry a remark.
    RemarkForm keyless(preferences, strings, QString(), "fallback-10.0.0.1", QString());
    keyless.setText("Printer");
    keyless.save();
    EXPECT_EQ(keyless.error(), help);
    // Finishes outstanding writes before the preferences and the temporary folder go away.
    preferences.waitForSaves();
}

// ---- feedback ----

TEST(FeedbackForm, TrimsSendsOnceKeepsTheTextOnFailure) {
    std::vector<QStringList> uploads;
    // Holds the upload's answer so that the form can be checked while it is still sending.
    std::function<void(bool)> pending;
    // The log lines are joined with "|" to make each upload one flat list that is easy to compare.
    FeedbackForm form(
        [&](const QString& message, const QString& tag, const QStringList& lines, std::function<void(bool)> done) {
            uploads.push_back({message, tag, lines.join("|")});
            pending = std::move(done);
        },
        "pt-BR", {"one", "two"});
    QSignalSpy sent(&form, &FeedbackForm::sent);
    // Only blanks: nothing is left after trimming, so send() must do nothing.
    form.setMessage("   \n ");
    EXPECT_FALSE(form.canSend());
    form.send();
    EXPECT_TRUE(uploads.empty());
    form.setMessage("  It broke \n");
    EXPECT_TRUE(form.canSend());
    form.send();
    form.send();  // twice while sending: once
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0], (QStringList{"It broke", "pt-BR", "one|two"}));
    // Sending blocks the button until the answer comes.
    EXPECT_FALSE(form.canSend());
    pending(false);
    EXPECT_TRUE(form.failed());
    // Trimming applies to what is uploaded; the form keeps the text as typed, so a retry loses
    // nothing.
    EXPECT_EQ(form.message(), QStringLiteral("  It broke \n"));
    // A retry clears the failure straight away, before its own answer, and puts a new callback in
    // pending.
    form.send();
    EXPECT_FALSE(form.failed());
    pending(true);
    EXPECT_EQ(sent.count(), 1);
}

// ---- diagnostics rows ----

TEST(DiagnosticsLines, FollowsTheLogByRows) {
    DiagnosticsLines lines;
    // Checks the model's consistency on its own as the model changes, and Fatal ends the program
    // on a violation.
    QAbstractItemModelTester tester(&lines, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&lines, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&lines, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&lines, &QAbstractItemModel::modelReset);
    QStringList log;
    for (int i = 0; i < 1024; ++i) log << QStringLiteral("line %1").arg(i);
    lines.setLines(log);
    EXPECT_EQ(lines.count(), 1024);
    // The first fill is one reset; the count must stay at 1 below, which proves the update went by
    // rows.
    EXPECT_EQ(reset.count(), 1);
    // The log moved on by three lines: three rows go at the top, three come at the bottom.
    QStringList next = log.mid(3);
    next << "line 1024" << "line 1025" << "line 1026";
    lines.setLines(next);
    EXPECT_EQ(reset.count(), 1);
    // One signal for the whole block of three rows, not one for each row; the same goes for the
    // insertion.
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(lines.lines(), next);
    // Growth without dropping, and repeated equal lines.
    QStringList same = {"x", "x", "x"};
    lines.setLines(same);
    // With equal lines the overlap between old and new is ambiguous, so the checks look at the
    // resulting content and not at the signals.
    lines.setLines(same + QStringList{"x"});
    EXPECT_EQ(lines.count(), 4);
    EXPECT_EQ(lines.joined(), QStringLiteral("x\nx\nx\nx"));
    lines.setLines({});
    EXPECT_EQ(lines.count(), 0);
    // No lines give an empty text without a stray line break.
    EXPECT_EQ(lines.joined(), QString());
}

// ---- storage tile ----

struct StorageFixture {
    pelvane::test_support::TempDir t;
    // The bytes the engine reports as freed; no value stands for a failure.
    std::optional<qint64> engineFreed = 0;
    int engineCalls = 0;
    // With holdEngine set, the answer waits here until the test calls it, which keeps the tile
    // busy.
    std::function<void(std::optional<qint64>)> heldEngine;
    bool holdEngine = false;

    StorageEnvironment environment() {
        StorageEnvironment env;
        const QString support = QString::fromStdString((t / "support").string());
        const QString cache = QString::fromStdString((t / "cache").string());
        env.supportDirectory = [support] { return support; };
        env.cacheDirectory = [cache] { return cache; };
        // An empty receive folder switches off the rule for received files, so each file written
        // by the test counts in full.
        env.receiveDirectory = [] { return QString(); };
        env.clearEngineCaches = [this](std::function<void(std::optional<qint64>)> done) {
            ++engineCalls;
            if (holdEngine) heldEngine = std::move(done);
            else done(engineFreed);
        };
        return env;
    }
    void file(const char* name, std::size_t size) {
        // Creates the folder on demand; the cache folder does not exist until a test writes a file
        // into it.
        std::filesystem::create_directories((t / name).parent_path());
        std::ofstream((t / name), std::ios::binary) << std::string(size, 'x');
    }
};

TEST(StorageTile, ThresholdAndClearing) {
    StorageFixture f;
    // One byte below 10 MiB, so the tile must not yet call it large.
    f.file("support/data.bin", 10485759);
    StorageUsageTile tile(f.environment());
    EXPECT_FALSE(tile.hasTotal());
    tile.start();
    ASSERT_TRUE(spinUntil([&] { return tile.hasTotal(); }));
    EXPECT_EQ(tile.total(), 10485759);
    EXPECT_FALSE(tile.large());
    // Brings the sum to 10485760, the first value that counts as large.
    f.file("support/one.bin", 1);
    QSignalSpy diagnosed(&tile, &StorageUsageTile::diagnoseReady);
    tile.diagnose();
    // The scan's result is delivered later, so right after diagnose() the old figure must still be
    // there.
    EXPECT_EQ(tile.total(), 10485759);  // the old total stays until the new scan completes
    ASSERT_TRUE(spinUntil([&] { return diagnosed.count() == 1; }));
    EXPECT_EQ(tile.total(), 10485760);
    EXPECT_TRUE(tile.large());
    // The support folder is scanned first, so its total leads the report.
    EXPECT_EQ(diagnosed.at(0).at(0).toStringList().first(), QStringLiteral("storage_scan root=app total_mb=10.0"));

    // Clearing: the engine's bytes plus the cache folder's; a second clear while busy does nothing.
    f.file("cache/a.bin", 1536);
    // Without holding the answer the clearing might be over before busy() is checked.
    f.holdEngine = true;
    QSignalSpy cleared(&tile, &StorageUsageTile::cleared);
    tile.clearCache();
    EXPECT_TRUE(tile.busy());
    tile.clearCache();
    EXPECT_EQ(f.engineCalls, 1);
    // The engine reports 0 bytes, so the 1536 expected below can come from the cache folder alone.
    f.heldEngine(qint64{0});
    ASSERT_TRUE(spinUntil([&] { return cleared.count() == 1; }));
    EXPECT_EQ(cleared.at(0).at(0).toInt(), int(StorageUsageTile::Freed));
    EXPECT_EQ(cleared.at(0).at(1).toLongLong(), 1536);
    EXPECT_FALSE(tile.busy());
    EXPECT_FALSE(std::filesystem::exists(f.t / "cache/a.bin"));

    f.holdEngine = false;
    // The engine frees nothing and the cache folder is already empty, so the outcome is Nothing
    // instead of Freed with 0.
    tile.clearCache();
    ASSERT_TRUE(spinUntil([&] { return cleared.count() == 2; }));
    EXPECT_EQ(cleared.at(1).at(0).toInt(), int(StorageUsageTile::Nothing));
    // The engine failed: nothing else is cleared, the storage is rescanned anyway.
    f.file("cache/b.bin", 10);
    // No value: the engine step now fails, and b.bin must survive because the cache folder is not
    // touched after that.
    f.engineFreed.reset();
    tile.clearCache();
    ASSERT_TRUE(spinUntil([&] { return cleared.count() == 3; }));
    EXPECT_EQ(cleared.at(2).at(0).toInt(), int(StorageUsageTile::Failed));
    EXPECT_TRUE(std::filesystem::exists(f.t / "cache/b.bin"));
    // The rescan finds the 10 bytes of b.bin in addition to the support folder. It may end after
    // cleared is emitted, so it is waited for.
    ASSERT_TRUE(spinUntil([&] { return tile.total() == 10485760 + 10; }));
}

}  // namespace
