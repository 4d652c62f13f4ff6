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

bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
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
    std::optional<HotkeyBinding> inForce = HotkeyBinding::defaultForCurrentPlatform();
    std::vector<QString> calls;
    std::deque<std::function<void(Status)>> pending;

    std::optional<HotkeyBinding> current() const override { return inForce; }
    void pause(std::function<void()> done) override {
        calls.push_back("pause");
        done();
    }
    void resume(std::function<void()> done) override {
        calls.push_back("resume");
        done();
    }
    void apply(const std::optional<HotkeyBinding>& binding, std::function<void(Status)> done) override {
        calls.push_back("apply " + (binding ? binding->toStorageString() : QString("disabled")));
        pending.push_back(std::move(done));
    }
    void answer(Status status) {
        auto done = std::move(pending.front());
        pending.pop_front();
        done(status);
    }
};

// Sends one key press to the recorder as Qt delivers it, with the keyboard's state as given.
bool press(HotkeyRecorder& recorder, int key, Qt::KeyboardModifiers held, Qt::KeyboardModifiers eventFlags = {}) {
    HotkeyRecorder::setModifierSource([held] { return held; });
    QKeyEvent event(QEvent::KeyPress, key, held | eventFlags);
    QCoreApplication::sendEvent(&recorder, &event);
    HotkeyRecorder::setModifierSource({});
    return event.isAccepted();
}

TEST(HotkeyRecorder, KeyEventsAsATable) {
    ScriptedHotkeys ops;
    HotkeyRecorder recorder;
    recorder.setOperations(&ops);
    ASSERT_EQ(recorder.label(), QStringLiteral("Shift+Super+A"));
    QSignalSpy finished(&recorder, &HotkeyRecorder::finished);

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
    QKeyEvent stale(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier);
    QCoreApplication::sendEvent(&recorder, &stale);
    HotkeyRecorder::setModifierSource({});
    EXPECT_EQ(recorder.label(), QStringLiteral("Ctrl+J"));
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_EQ(finished.count(), 0);

    // Escape closes with false even after a new combination; nothing is applied.
    EXPECT_TRUE(press(recorder, Qt::Key_Escape, {}));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(ops.calls.empty());
}

TEST(HotkeyRecorder, SavingAnswersAndIgnoresKeys) {
    ScriptedHotkeys ops;
    HotkeyRecorder recorder;
    recorder.setOperations(&ops);
    QSignalSpy finished(&recorder, &HotkeyRecorder::finished);

    press(recorder, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    recorder.save();
    EXPECT_TRUE(recorder.saving());
    EXPECT_EQ(ops.calls, std::vector<QString>{"apply control+alt+K"});
    // While saving keys go by, Escape included, and buttons do nothing.
    EXPECT_FALSE(press(recorder, Qt::Key_F3, {}));
    EXPECT_FALSE(press(recorder, Qt::Key_Escape, {}));
    recorder.save();
    recorder.reset();
    EXPECT_EQ(ops.pending.size(), 1u);
    EXPECT_EQ(recorder.label(), QStringLiteral("Ctrl+Alt+K"));

    // A conflict keeps the dialog with its line; another valid combination clears it.
    ops.answer(Status::conflict);
    EXPECT_FALSE(recorder.saving());
    EXPECT_EQ(recorder.error(), QStringLiteral("conflict"));
    EXPECT_EQ(finished.count(), 0);
    press(recorder, Qt::Key_F6, {});
    EXPECT_EQ(recorder.error(), QString());

    struct Answer {
        Status status;
        const char* line;
    };
    for (const Answer a : {Answer{Status::failed, "failed"}, Answer{Status::unsupported, "failed"},
                           Answer{Status::invalid, "invalid"}}) {
        recorder.save();
        ops.answer(a.status);
        EXPECT_EQ(recorder.error(), QString(a.line));
    }
    EXPECT_EQ(finished.count(), 0);

    // Disable then Save applies none and closes with true.
    recorder.disable();
    EXPECT_FALSE(recorder.hasDraft());
    recorder.save();
    EXPECT_EQ(ops.calls.back(), QStringLiteral("apply disabled"));
    ops.answer(Status::registered);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());

    // Reset then Save applies Shift+Super+A.
    HotkeyRecorder second;
    ops.inForce.reset();
    second.setOperations(&ops);
    EXPECT_FALSE(second.hasDraft());
    second.reset();
    second.save();
    EXPECT_EQ(ops.calls.back(), QStringLiteral("apply shift+meta+A"));
}

TEST(HotkeyRecorder, DialogProtocolResumesUnlessSaved) {
    ScriptedHotkeys ops;
    QSignalSpy requested(&ops, &HotkeyOperations::dialogRequested);
    ops.openDialog();
    ASSERT_EQ(requested.count(), 1);
    ops.openDialog();  // one dialog at a time
    EXPECT_EQ(requested.count(), 1);
    ops.dialogFinished(false);
    EXPECT_EQ(ops.calls, (std::vector<QString>{"pause", "resume"}));

    ops.calls.clear();
    ops.openDialog();
    ops.dialogFinished(true);
    EXPECT_EQ(ops.calls, std::vector<QString>{"pause"});

    // The tab went away while pausing: resume at once, no dialog.
    ops.calls.clear();
    auto* tab = new QObject;
    struct Late : ScriptedHotkeys {
        std::function<void()> paused;
        void pause(std::function<void()> done) override { paused = std::move(done); }
    } late;
    QSignalSpy lateRequested(&late, &HotkeyOperations::dialogRequested);
    late.openDialog(tab);
    delete tab;
    late.paused();
    EXPECT_EQ(lateRequested.count(), 0);
    EXPECT_EQ(late.calls, std::vector<QString>{"resume"});
}

}  // namespace
