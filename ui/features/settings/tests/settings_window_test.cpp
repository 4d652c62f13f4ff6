// The Settings tab in the whole window, offscreen over the window's fake engine: rows and
// dialogs, the language switch, the hotkey dialog protocol against the host's answers, the
// device lists, diagnostics, install-elsewhere and the storage tile.

#include "window_fixture.hpp"

#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/settings/settings_backend.hpp>
#include <pelvane/ui/settings/settings_feature.hpp>

#include <QClipboard>
#include <QFile>
#include <QQuickWindow>
#include <QSignalSpy>

namespace pelvane::app::testing {
namespace {

using namespace pelvane::ui;
namespace ch = pelvane::channels;

class SettingsTest : public WindowTest {
protected:
    void openSettings() {
        startWindow();
        backend = ui::settings::attach(*app, *view, *messenger);
        ASSERT_NE(backend, nullptr);
        shell->setCurrentTab(AppShell::settings);
        ASSERT_TRUE(waitFor("settingsPage")) << qmlWarnings().join('\n').toStdString();
    }
    // Answers "pelvane/screenshot": registerHotkey with `hotkeyAnswer`, everything else with success.
    void serveScreenshot() {
        ch::MethodChannel(messenger->host(), "pelvane/screenshot")
            .setMethodCallHandler([this](const ch::MethodCall& call, ch::MethodResult r) {
                QString line = QString::fromStdString(call.method);
                if (call.method == "registerHotkey") {
                    const ch::Value* key = call.arguments.find("key");
                    if (key && key->string()) line += " " + QString::fromStdString(*key->string());
                    r.success(ch::Value(hotkeyAnswer.toStdString()));
                } else {
                    r.success();
                }
                screenshotCalls << line;
            });
    }
    QString text(const QString& objectName, const char* property = "text") {
        QQuickItem* item = findVisible(objectName);
        return item ? item->property(property).toString() : QString();
    }
    QString subtitle(const QString& objectName) { return text(objectName, "subtitle"); }

    ui::settings::SettingsBackend* backend = nullptr;
    QString hotkeyAnswer = "ok";
    QStringList screenshotCalls;
};

TEST_F(SettingsTest, RowsFollowTheSnapshot) {
    engine.snapshot.localDisplayName.clear();
    engine.snapshot.localDeviceId = "fallback-12";
    openSettings();
    EXPECT_EQ(subtitle("settings-device-name"), QStringLiteral("Preparing"));
    QQuickItem* name = findVisible("settings-device-name");
    EXPECT_FALSE(name->property("active").toBool());
    click(name);
    EXPECT_EQ(findPopup("device-name-dialog"), nullptr);

    engine.snapshot.localDisplayName = "Test desk";
    engine.snapshot.localDeviceId = "fallback-0a1b2c3d";
    engine.snapshot.logLines = {"a", "b", "c"};
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return subtitle("settings-device-name") == QStringLiteral("Test desk · Code: 0A1B"); }));
    EXPECT_TRUE(name->property("active").toBool());
    EXPECT_EQ(subtitle("settings-diagnostics"), QStringLiteral("3 bounded routing/session events"));
    EXPECT_EQ(subtitle("settings-screenshot-hotkey"), QStringLiteral("Shift+Super+A"));
    // The receive folder: the preferences' folder, else the engine's.
    EXPECT_FALSE(subtitle("settings-receive-directory").isEmpty());
    EXPECT_EQ(subtitle("settings-auto-receive-allowlist-header"),
              QStringLiteral("No devices are allowed. Automatic receive is off by default."));
    EXPECT_EQ(subtitle("settings-blocked-devices-header"), QStringLiteral("No blocked devices."));
    // While a command runs the name row cannot be tapped.
    engine.holdCommands = true;
    shell->controller()->refresh();
    settle();
    EXPECT_FALSE(name->property("active").toBool());
    engine.release();
    ASSERT_TRUE(spinUntil([&] { return name->property("active").toBool(); }));
    click(name);
    ASSERT_TRUE(waitForPopup("device-name-dialog"));
}

TEST_F(SettingsTest, TheLanguageSwitchesEveryTextAndIsStored) {
    openSettings();
    auto* strings = qobject_cast<l10n::AppStringsBase*>(backend->strings());
    ASSERT_NE(strings, nullptr);
    QSignalSpy changed(strings, &l10n::AppStringsBase::catalogueChanged);
    QQuickItem* box = findVisible("settings-language-dropdown");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->property("currentIndex").toInt(), 0);
    EXPECT_EQ(box->property("count").toInt(), 13);
    // Languages in their own names, in the tab's order.
    const QStringList tags = ui::settings::selectableLanguageTags();
    EXPECT_EQ(tags.join(','), QStringLiteral("en,zh-Hans,zh-Hant,es,ar,pt-BR,id,fr,ja,ko,ru,de"));

    backend->chooseLanguage(12);  // de
    ASSERT_TRUE(spinUntil([&] { return changed.count() >= 1; }));
    EXPECT_EQ(subtitle("settings-diagnostics").isEmpty(), false);
    EXPECT_EQ(text("settings-device-name", "title"), QStringLiteral("Gerätename"));
    EXPECT_EQ(box->property("currentIndex").toInt(), 12);
    EXPECT_EQ(box->property("displayText").toString(), QStringLiteral("Deutsch"));
    QFile file(dir.filePath("support/locale_preference"));
    ASSERT_TRUE(spinUntil([&] { return file.exists() && file.open(QIODevice::ReadOnly); }));
    EXPECT_EQ(file.readAll(), QByteArray("de"));
    file.close();

    // Choosing it again changes nothing; "system" removes the file.
    const int notified = changed.count();
    backend->chooseLanguage(12);
    settle();
    EXPECT_EQ(changed.count(), notified);
    backend->chooseLanguage(0);
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("Device name"); }));
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(dir.filePath("support/locale_preference")); }));
    EXPECT_EQ(box->property("currentIndex").toInt(), 0);

    // Arabic mirrors the page.
    backend->chooseLanguage(5);
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("اسم الجهاز"); }));
    QQuickItem* row = findVisible("settings-device-name");
    EXPECT_TRUE(row->property("mirrored").toBool());
    backend->chooseLanguage(1);
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("Device name"); }));
}

TEST_F(SettingsTest, HotkeyDialogPausesAndResumes) {
    serveScreenshot();
    openSettings();
    ASSERT_TRUE(spinUntil([&] { return screenshotCalls.contains("registerHotkey A"); }));  // start-up
    screenshotCalls.clear();

    // Cancel: the old binding comes back.
    click(findVisible("settings-screenshot-hotkey"));
    ASSERT_TRUE(waitForPopup("screenshot-hotkey-dialog"));
    EXPECT_EQ(screenshotCalls, QStringList{"unregisterHotkey"});
    QQuickItem* recorder = findVisible("screenshot-hotkey-recorder");
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(spinUntil([&] { return recorder->hasActiveFocus(); }));
    key(Qt::Key_Q, Qt::ShiftModifier);
    EXPECT_EQ(text("screenshot-hotkey-error"),
              QStringLiteral("Include Ctrl, Alt, or Super with a letter/number, or use F1–F12."));
    key(Qt::Key_F5);
    EXPECT_EQ(text("screenshot-hotkey-label"), QStringLiteral("F5"));
    EXPECT_EQ(findVisible("screenshot-hotkey-error"), nullptr);
    click(findVisible("screenshot-hotkey-cancel"));
    ASSERT_TRUE(waitPopupGone("screenshot-hotkey-dialog"));
    ASSERT_TRUE(spinUntil([&] { return screenshotCalls.size() == 2; }));
    EXPECT_EQ(screenshotCalls, (QStringList{"unregisterHotkey", "registerHotkey A"}));

    // A conflict keeps the dialog and the binding in force; Escape then brings it back.
    screenshotCalls.clear();
    hotkeyAnswer = "conflict";
    click(findVisible("settings-screenshot-hotkey"));
    ASSERT_TRUE(waitForPopup("screenshot-hotkey-dialog"));
    recorder = findVisible("screenshot-hotkey-recorder");
    ASSERT_TRUE(spinUntil([&] { return recorder->hasActiveFocus(); }));
    key(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    click(findVisible("screenshot-hotkey-save"));
    ASSERT_TRUE(spinUntil([&] { return text("screenshot-hotkey-error") == QStringLiteral("This shortcut is already used by another app or the system."); }));
    EXPECT_NE(findPopup("screenshot-hotkey-dialog"), nullptr);
    EXPECT_EQ(subtitle("settings-screenshot-hotkey"), QStringLiteral("Shift+Super+A"));
    hotkeyAnswer = "failed";
    click(findVisible("screenshot-hotkey-save"));
    ASSERT_TRUE(spinUntil([&] { return text("screenshot-hotkey-error") == QStringLiteral("Could not register this shortcut. Try another combination."); }));
    recorder->forceActiveFocus();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitPopupGone("screenshot-hotkey-dialog"));
    ASSERT_TRUE(spinUntil([&] { return screenshotCalls.size() == 4; }));
    EXPECT_EQ(screenshotCalls, (QStringList{"unregisterHotkey", "registerHotkey K", "registerHotkey K", "registerHotkey A"}));

    // Saved: registered and stored, nothing resumed; the keyboard alone reaches Save.
    screenshotCalls.clear();
    hotkeyAnswer = "ok";
    click(findVisible("settings-screenshot-hotkey"));
    ASSERT_TRUE(waitForPopup("screenshot-hotkey-dialog"));
    recorder = findVisible("screenshot-hotkey-recorder");
    ASSERT_TRUE(spinUntil([&] { return recorder->hasActiveFocus(); }));
    key(Qt::Key_F7, Qt::MetaModifier);
    QQuickItem* save = findVisible("screenshot-hotkey-save");
    for (int i = 0; i < 6 && !save->hasActiveFocus(); ++i) key(Qt::Key_Tab);
    ASSERT_TRUE(save->hasActiveFocus());
    key(Qt::Key_Space);
    ASSERT_TRUE(waitPopupGone("screenshot-hotkey-dialog"));
    settle(20);
    EXPECT_EQ(screenshotCalls, (QStringList{"unregisterHotkey", "registerHotkey F7"}));
    EXPECT_EQ(subtitle("settings-screenshot-hotkey"), QStringLiteral("Super+F7"));
    QFile stored(dir.filePath("support/screenshot-hotkey"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray("meta+F7"));
}

TEST_F(SettingsTest, DeviceNameDialogShowsTheEnginesVerdict) {
    openSettings();
    click(findVisible("settings-device-name"));
    ASSERT_TRUE(waitForPopup("device-name-dialog"));
    QQuickItem* input = findVisible("device-name-input");
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    // 33 characters cannot be typed.
    input->setProperty("text", QString());
    for (int i = 0; i < 33; ++i) key(Qt::Key_X);
    EXPECT_EQ(input->property("text").toString(), QString(32, 'x'));

    engine.nextError = ui::models::DashboardErrorCode::invalidDeviceName;
    key(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return findVisible("device-name-input-error") != nullptr; }));
    EXPECT_EQ(text("device-name-input-error"), QStringLiteral("Use a name of up to 32 characters without control or direction-changing characters."));
    EXPECT_EQ(input->property("text").toString(), QString(32, 'x'));
    EXPECT_EQ(engine.calls.back(), "rename " + QString(32, 'x'));

    // Regenerate replaces the text and the error.
    click(findVisible("device-name-regenerate"));
    EXPECT_EQ(findVisible("device-name-input-error"), nullptr);
    const QString generated = input->property("text").toString();
    EXPECT_NE(generated, QString(32, 'x'));
    EXPECT_EQ(input->property("cursorPosition").toInt(), generated.size());

    click(findVisible("device-name-save"));
    ASSERT_TRUE(waitPopupGone("device-name-dialog"));
    EXPECT_EQ(engine.calls.back(), "rename " + generated);

    // Cancel sends nothing.
    const auto calls = engine.calls.size();
    click(findVisible("settings-device-name"));
    ASSERT_TRUE(waitForPopup("device-name-dialog"));
    click(findVisible("device-name-cancel"));
    ASSERT_TRUE(waitPopupGone("device-name-dialog"));
    EXPECT_EQ(engine.calls.size(), calls);
}

}  // namespace
}  // namespace pelvane::app::testing
