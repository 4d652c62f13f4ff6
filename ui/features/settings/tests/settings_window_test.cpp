// The Settings tab in the whole window, offscreen over the window's fake engine: rows and
// dialogs, the language switch, the hotkey dialog protocol against the host's answers, the
// device lists, diagnostics, install-elsewhere and the storage tile.

#include "window_fixture.hpp"

#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/settings/settings_backend.hpp>
#include <pelvane/ui/settings/settings_feature.hpp>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QSignalSpy>


#include <algorithm>

namespace pelvane::app::testing {
namespace {

using namespace pelvane::ui;
namespace ch = pelvane::channels;

// Tests fill engine.snapshot before openSettings() to choose the starting state. A change made
// after the window is up needs engine.push() before the page shows it. The helpers below find
// things by objectName and poll for them, because bindings, focus and popup transitions finish in
// later turns of the event loop.
class SettingsTest : public WindowTest {
protected:
    // The window comes first, since attaching dereferences app, view and messenger, which
    // startWindow() provides. The tab is switched only after attaching, and the wait for the page
    // means that a test can look up rows as soon as this returns. On failure the QML warnings are
    // printed.
    void openSettings() {
        startWindow();
        backend = ui::settings::attach(*app, *view, *messenger);
        ASSERT_NE(backend, nullptr);
        shell->setCurrentTab(AppShell::settings);
        ASSERT_TRUE(waitFor("settingsPage")) << qmlWarnings().join('\n').toStdString();
    }
    // Answers "pelvane/screenshot": registerHotkey with `hotkeyAnswer`, everything else with success.
    void serveScreenshot() {
        // Call this before openSettings() when a test needs the registration made at start-up. The
        // handler reads hotkeyAnswer when a call arrives, so a test can turn "ok" into "conflict"
        // between two clicks without installing a new handler.
        ch::MethodChannel(messenger->host(), "pelvane/screenshot")
            .setMethodCallHandler([this](const ch::MethodCall& call, ch::MethodResult r) {
                QString line = QString::fromStdString(call.method);
                if (call.method == "registerHotkey") {
                    // Only the key goes into the log, not its modifiers: registering Ctrl+Alt+K is
                    // logged as "registerHotkey K". A missing or non-string key leaves the bare
                    // method name.
                    const ch::Value* key = call.arguments.find("key");
                    if (key && key->string()) line += " " + QString::fromStdString(*key->string());
                    r.success(ch::Value(hotkeyAnswer.toStdString()));
                } else {
                    r.success();
                }
                screenshotCalls << line;
            });
    }
    // Waits that sleep between looks: a busy loop that walks the whole item tree on each turn
    // can keep a popup's enter transition from ever finishing under load.
    static bool spinUntil(const std::function<bool()>& done, int ms = 60000) { return QTest::qWaitFor(done, ms); }
    bool waitFor(const QString& objectName) {
        return spinUntil([&] { return findVisible(objectName) != nullptr; });
    }
    // Popups need a lookup of their own, since a Qt Quick Controls popup is a QObject and not an
    // item of the visual tree. This returns once the popup is found, which may be before its input
    // has the focus, so tests that type wait for the focus as well.
    bool waitForPopup(const QString& objectName) {
        return spinUntil([&] { return findPopup(objectName) != nullptr; });
    }
    // A popup that was never opened counts as gone, and the wait succeeds at once. Tests therefore
    // wait for the popup to appear before they wait for it to leave.
    bool waitPopupGone(const QString& objectName) {
        // Until its closing transition ended too: a modal popup takes clicks until then.
        return spinUntil([&] { return !anyVisible(view->contentItem(), objectName); });
    }

    // Searches the item tree from `item` downwards for a visible popup of that name. Popups are
    // QObject children of the item that declares them, so childItems() does not list them. Each
    // item's direct QObject children are checked by name, and a real item with the same name is
    // passed over.
    static bool anyVisible(QQuickItem* item, const QString& name) {
        for (QObject* child : item->findChildren<QObject*>(name, Qt::FindDirectChildrenOnly))
            if (!qobject_cast<QQuickItem*>(child) && child->property("visible").toBool()) return true;
        // The descent follows the visual children, not the QObject children, so it also reaches
        // items that were reparented. It stops at the first match.
        const auto children = item->childItems();
        return std::any_of(children.begin(), children.end(), [&](QQuickItem* c) { return anyVisible(c, name); });
    }

    // Scrolls every flickable around `item` so that it is in view, then clicks it.
    void tap(QQuickItem* item) {
        // A null item ends the helper here with a recorded failure, before reveal() would
        // dereference it. Callers can pass a lookup's result straight in.
        ASSERT_NE(item, nullptr);
        reveal(item);
        click(item);
    }
    void reveal(QQuickItem* item) {
        // Walks from the innermost parent outwards, so a row in a list inside a scrolling page has
        // both moved. Only the vertical position is handled.
        for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
            // The check goes by class name because the C++ class of Flickable is private to Qt.
            // Types derived from it, such as ListView, match too.
            if (!p->inherits("QQuickFlickable")) continue;
            auto* content = p->property("contentItem").value<QQuickItem*>();
            if (!content) continue;
            // Measured in the content item's coordinates, so the value does not depend on how far
            // the flickable is scrolled already.
            const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
            // Content shorter than the viewport would give a negative limit. Zero keeps the
            // clamp's bounds in order and leaves such a page at the top.
            const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
            const qreal y = p->property("contentY").toReal();
            // An item that is wholly in view is not moved. Otherwise it lands a third of the way
            // down: with a height of 600, content of 2000 and the item at 900, contentY becomes
            // 900 - 200 = 700, within the limit of 1400. Near either end the clamp wins, and the
            // item sits higher or lower than a third.
            if (top < y || top + item->height() > y + p->height())
                p->setProperty("contentY", std::clamp<qreal>(top - p->height() / 3, 0, maxY));
        }
        // The new position has to take effect before the caller works out where to click.
        settle();
    }
    // An item that is not visible yields an empty string, the same as a visible item without text.
    // That makes it usable inside polling conditions, but a test that cares about the difference
    // must check findVisible() itself.
    QString text(const QString& objectName, const char* property = "text") {
        QQuickItem* item = findVisible(objectName);
        return item ? item->property(property).toString() : QString();
    }
    QString subtitle(const QString& objectName) { return text(objectName, "subtitle"); }

    // Null until openSettings() has run. The tests only borrow the pointer and do not delete it.
    ui::settings::SettingsBackend* backend = nullptr;
    // The host's reply to the next registerHotkey calls. The tests use "ok", "conflict" and
    // "failed", and the dialog has a different error text for each of the last two.
    QString hotkeyAnswer = "ok";
    // Calls in the order they were handled, from start-up on. Tests clear it before each phase so
    // that they can compare the whole list, which also catches calls that should not have been
    // made.
    QStringList screenshotCalls;
};

TEST_F(SettingsTest, RowsFollowTheSnapshot) {
    // An empty name stands for an engine that is not ready yet. The id is set as well, so the test
    // shows that the name alone decides: the row reads "Preparing" and a click opens no dialog.
    engine.snapshot.localDisplayName.clear();
    engine.snapshot.localDeviceId = "fallback-12";
    openSettings();
    EXPECT_EQ(subtitle("settings-device-name"), QStringLiteral("Preparing"));
    QQuickItem* name = findVisible("settings-device-name");
    EXPECT_FALSE(name->property("active").toBool());
    click(name);
    EXPECT_EQ(findPopup("device-name-dialog"), nullptr);

    engine.snapshot.localDisplayName = "Test desk";
    // The code in the row is made of the four characters after "fallback-", in capitals: 0a1b2c3d
    // gives 0A1B. In the expected line, U+2068 and U+2069 are the Unicode isolate marks around
    // each run.
    engine.snapshot.localDeviceId = "fallback-0a1b2c3d";
    engine.snapshot.logLines = {"a", "b", "c"};
    engine.push();
    // The name and the code each keep their own direction inside the line.
    ASSERT_TRUE(spinUntil([&] {
        return subtitle("settings-device-name") == QStringLiteral("\u2068Test desk\u2069 · Code: \u20680A1B\u2069");
    }));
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
    // With commands held, the refresh stays unfinished and the controller stays busy. The row must
    // turn inactive for that time and recover after release(), without being created anew, since
    // `name` is still the same item.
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
    // The backend hands its strings out as a more general type. The cast reaches the base class
    // that declares catalogueChanged, which the spy below needs.
    auto* strings = qobject_cast<l10n::AppStringsBase*>(backend->strings());
    ASSERT_NE(strings, nullptr);
    QSignalSpy changed(strings, &l10n::AppStringsBase::catalogueChanged);
    QQuickItem* box = findVisible("settings-language-dropdown");
    ASSERT_NE(box, nullptr);
    // Index 0 is the system's language. The twelve tags follow it, which makes the 13 entries, and
    // a tag's index in the box is its place in the list plus one.
    EXPECT_EQ(box->property("currentIndex").toInt(), 0);
    EXPECT_EQ(box->property("count").toInt(), 13);
    // Languages in their own names, in the tab's order.
    const QStringList tags = ui::settings::selectableLanguageTags();
    EXPECT_EQ(tags.join(','), QStringLiteral("en,zh-Hans,zh-Hant,es,ar,pt-BR,id,fr,ja,ko,ru,de"));

    // "de" is the last of the twelve tags, at position 11 counted from zero, so its index is 12.
    backend->chooseLanguage(12);  // de
    // At least one notification is enough here. The exact count is taken later and matters only
    // for the repeated choice.
    ASSERT_TRUE(spinUntil([&] { return changed.count() >= 1; }));
    EXPECT_EQ(subtitle("settings-diagnostics").isEmpty(), false);
    EXPECT_EQ(text("settings-device-name", "title"), QStringLiteral("Gerätename"));
    EXPECT_EQ(box->property("currentIndex").toInt(), 12);
    EXPECT_EQ(box->property("displayText").toString(), QStringLiteral("Deutsch"));
    QFile file(dir.filePath("support/locale_preference"));
    // The file may be written after the texts have changed, so the wait covers both its existence
    // and the opening. The condition that succeeds leaves the file open for readAll().
    ASSERT_TRUE(spinUntil([&] { return file.exists() && file.open(QIODevice::ReadOnly); }));
    EXPECT_EQ(file.readAll(), QByteArray("de"));
    file.close();

    // Choosing it again changes nothing; "system" removes the file.
    const int notified = changed.count();
    backend->chooseLanguage(12);
    settle();
    EXPECT_EQ(changed.count(), notified);
    // Back to the system's language, which resolves to English here. The choice is stored as the
    // absence of the file, not as a tag in it.
    backend->chooseLanguage(0);
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("Device name"); }));
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(dir.filePath("support/locale_preference")); }));
    EXPECT_EQ(box->property("currentIndex").toInt(), 0);

    // Arabic mirrors the page.
    backend->chooseLanguage(5);
    // Index 5 is "ar", the fifth tag. The title is awaited first, so that the mirrored check below
    // looks at a page that has already switched.
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("اسم الجهاز"); }));
    QQuickItem* row = findVisible("settings-device-name");
    EXPECT_TRUE(row->property("mirrored").toBool());
    backend->chooseLanguage(1);
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("Device name"); }));
}

// In Arabic the name row reads "name · Code: 9C62" with the name and the code each whole (the
// code's digit once drew on the far side of the label: "9 :الرمزC62").
TEST_F(SettingsTest, TheDeviceRowKeepsTheNameAndCodeWholeInArabic) {
    engine.snapshot.localDisplayName = "Lucky Cove";
    engine.snapshot.localDeviceId = "fallback-9c62aaaa";
    openSettings();
    backend->chooseLanguage(5);  // ar
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("اسم الجهاز"); }));
    QQuickItem* row = findVisible("settings-device-name");
    QQuickItem* line = nullptr;
    // The subtitle's text item has no name to look up, so it is found by its content among the
    // row's descendants. The class is matched by name because QQuickText is private to Qt.
    for (QQuickItem* item : row->findChildren<QQuickItem*>())
        if (item->inherits("QQuickText") && item->property("text").toString().contains(QStringLiteral("9C62"))) line = item;
    ASSERT_NE(line, nullptr);
    const QString shown = line->property("text").toString();
    const QFont font = line->property("font").value<QFont>();
    // Each run is checked on its own: its characters must be drawn next to each other in the
    // right-to-left line, even though both runs are left-to-right text.
    for (const char* run : {"9C62", "Lucky Cove"}) {
        SCOPED_TRACE(run);
        EXPECT_TRUE(drawnWhole(shown, QString::fromUtf8(run), font)) << shown.toStdString();
    }
    // The line flows right to left: the name, then the code's label and the code.
    const auto boxes = glyphSpans(shown, font);
    // The spans are indexed by position in the string, and a larger horizontal value lies further
    // right. Reading from right to left, the name comes first and must therefore start to the
    // right of the code.
    EXPECT_GT(boxes[shown.indexOf(QStringLiteral("Lucky"))].first, boxes[shown.indexOf(QStringLiteral("9C62"))].first);
    backend->chooseLanguage(1);
    ASSERT_TRUE(spinUntil([&] { return text("settings-device-name", "title") == QStringLiteral("Device name"); }));
}

// The conflict policy dialog's radio marks stay clear of the titles and descriptions beside
// them, on the leading side's far end in every direction.
TEST_F(SettingsTest, ConflictPolicyRadiosKeepClearOfTheirTexts) {
    openSettings();
    struct Case {
        const char* name;
        int language;  // selectableLanguageTags order + 1; 0 the system's (English here)
        bool mirrored;
    };
    // One language with short English texts, one with other word lengths and one mirrored. The
    // indexes count from 1, so "de" is 12 and "ar" is 5.
    const Case cases[] = {{"en", 1, false}, {"de", 12, false}, {"ar", 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend->chooseLanguage(c.language);
        settle(20);
        QQuickItem* tile = findVisible("settings-conflict-policy");
        ASSERT_NE(tile, nullptr);
        tap(tile);
        ASSERT_TRUE(waitFor("conflict-policy-skip"));
        for (const char* policy : {"ask", "rename", "overwrite", "skip"}) {
            SCOPED_TRACE(policy);
            QQuickItem* option = findVisible(QStringLiteral("conflict-policy-") + policy);
            ASSERT_NE(option, nullptr);
            EXPECT_EQ(option->property("mirrored").toBool(), c.mirrored);
            // The mark is the control's own indicator item. It is reached through the property
            // because it has no objectName that this test relies on.
            auto* mark = option->property("indicator").value<QQuickItem*>();
            ASSERT_NE(mark, nullptr);
            // Both boxes are mapped to the scene, since the mark and the texts sit in different
            // parents and their local coordinates cannot be compared.
            const QRectF markBox = mark->mapRectToScene(mark->boundingRect());
            for (const QString& part : {QStringLiteral("conflict-policy-title-"), QStringLiteral("conflict-policy-help-")}) {
                QQuickItem* text = findVisible(part + policy);
                ASSERT_NE(text, nullptr);
                // The item's full width and height are used, not the painted text, so empty space
                // reserved for a text must stay clear of the mark as well. Boxes that merely touch
                // do not intersect: a mark ending at 30 and a text starting at 30 pass.
                const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
                EXPECT_FALSE(box.intersects(markBox)) << part.toStdString() << " " << box.x() << "+" << box.width()
                                                      << " mark " << markBox.x() << "+" << markBox.width();
            }
        }
        // The dialog must be gone before the next language is chosen. Otherwise the wait for
        // "conflict-policy-skip" in the next round could be met by the old dialog.
        key(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return findVisible("conflict-policy-skip") == nullptr; }));
    }
    backend->chooseLanguage(1);
    settle(20);
}

// Tab through the Settings tab of a window too low for it: every control it reaches is scrolled
// into view, down to the last rows.
TEST_F(SettingsTest, TabScrollsEachFocusedRowIntoView) {
    openSettings();
    view->resize(1100, 700);
    settle(20);
    // Puts the focus on the page itself, so that tabbing starts from there and not from wherever
    // the focus was after start-up.
    findVisible("settingsPage")->forceActiveFocus(Qt::OtherFocusReason);
    QStringList reached;
    const QStringList failures = tabThroughInView(*view, 60, &reached);
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
    // An empty list of failures alone would also result from a Tab chain that ends early. This
    // check proves that the walk got down to the last rows.
    EXPECT_TRUE(reached.contains(QStringLiteral("settings-diagnostics"))) << reached.join(QLatin1Char(' ')).toStdString();
}

TEST_F(SettingsTest, HotkeyDialogPausesAndResumes) {
    serveScreenshot();
    openSettings();
    // The stored or default binding is registered once at start-up. Waiting for it before clearing
    // the log keeps that call from turning up later among the dialog's own calls.
    ASSERT_TRUE(spinUntil([&] { return screenshotCalls.contains("registerHotkey A"); }));  // start-up
    screenshotCalls.clear();

    // Cancel: the old binding comes back.
    tap(findVisible("settings-screenshot-hotkey"));
    ASSERT_TRUE(waitForPopup("screenshot-hotkey-dialog"));
    // Opening the dialog has to release the hotkey. While it is registered, pressing the current
    // combination could trigger it instead of reaching the recorder.
    EXPECT_EQ(screenshotCalls, QStringList{"unregisterHotkey"});
    QQuickItem* recorder = findVisible("screenshot-hotkey-recorder");
    ASSERT_NE(recorder, nullptr);
    // Key events go to the item that has the focus, so a key sent before the recorder has it would
    // be lost.
    ASSERT_TRUE(spinUntil([&] { return recorder->hasActiveFocus(); }));
    // Shift with a letter is ordinary typing, so it is refused with an explanation. A function key
    // needs no modifier: the F5 that follows is accepted on its own and removes the error.
    key(Qt::Key_Q, Qt::ShiftModifier);
    EXPECT_EQ(text("screenshot-hotkey-error"),
              QStringLiteral("Include Ctrl, Alt, or Super with a letter/number, or use F1–F12."));
    key(Qt::Key_F5);
    EXPECT_EQ(text("screenshot-hotkey-label"), QStringLiteral("F5"));
    EXPECT_EQ(findVisible("screenshot-hotkey-error"), nullptr);
    click(findVisible("screenshot-hotkey-cancel"));
    ASSERT_TRUE(waitPopupGone("screenshot-hotkey-dialog"));
    // The resumed registration may arrive after the popup has gone. Waiting for the count first
    // keeps the comparison of the whole list from running too early.
    ASSERT_TRUE(spinUntil([&] { return screenshotCalls.size() == 2; }));
    EXPECT_EQ(screenshotCalls, (QStringList{"unregisterHotkey", "registerHotkey A"}));

    // A conflict keeps the dialog and the binding in force; Escape then brings it back.
    screenshotCalls.clear();
    hotkeyAnswer = "conflict";
    tap(findVisible("settings-screenshot-hotkey"));
    ASSERT_TRUE(waitForPopup("screenshot-hotkey-dialog"));
    recorder = findVisible("screenshot-hotkey-recorder");
    ASSERT_TRUE(spinUntil([&] { return recorder->hasActiveFocus(); }));
    key(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    click(findVisible("screenshot-hotkey-save"));
    ASSERT_TRUE(spinUntil([&] { return text("screenshot-hotkey-error") == QStringLiteral("This shortcut is already used by another app or the system."); }));
    EXPECT_NE(findPopup("screenshot-hotkey-dialog"), nullptr);
    // The row shows the binding in force, not the one being tried, so a refused Ctrl+Alt+K leaves
    // it unchanged.
    EXPECT_EQ(subtitle("settings-screenshot-hotkey"), QStringLiteral("Shift+Super+A"));
    // The recorder still holds K, so a second click on Save tries the same combination again. Only
    // the host's answer differs, and the error text must follow it.
    hotkeyAnswer = "failed";
    click(findVisible("screenshot-hotkey-save"));
    ASSERT_TRUE(spinUntil([&] { return text("screenshot-hotkey-error") == QStringLiteral("Could not register this shortcut. Try another combination."); }));
    // The click on Save may have moved the focus. Escape is sent to the recorder on purpose, since
    // that is the item which handles the dialog's keys.
    recorder->forceActiveFocus();
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitPopupGone("screenshot-hotkey-dialog"));
    // Four calls: the release on opening, K refused with "conflict", K refused with "failed", and
    // A on closing. hotkeyAnswer is still "failed" at this point, and the dialog closes all the
    // same.
    ASSERT_TRUE(spinUntil([&] { return screenshotCalls.size() == 4; }));
    EXPECT_EQ(screenshotCalls, (QStringList{"unregisterHotkey", "registerHotkey K", "registerHotkey K", "registerHotkey A"}));

    // Saved: registered and stored, nothing resumed; the keyboard alone reaches Save.
    screenshotCalls.clear();
    hotkeyAnswer = "ok";
    tap(findVisible("settings-screenshot-hotkey"));
    ASSERT_TRUE(waitForPopup("screenshot-hotkey-dialog"));
    recorder = findVisible("screenshot-hotkey-recorder");
    ASSERT_TRUE(spinUntil([&] { return recorder->hasActiveFocus(); }));
    key(Qt::Key_F7, Qt::MetaModifier);
    QQuickItem* save = findVisible("screenshot-hotkey-save");
    // Tabs until Save has the focus and gives up after six steps, so a broken focus chain fails at
    // the assertion below instead of looping for ever.
    for (int i = 0; i < 6 && !save->hasActiveFocus(); ++i) key(Qt::Key_Tab);
    ASSERT_TRUE(save->hasActiveFocus());
    key(Qt::Key_Space);
    ASSERT_TRUE(waitPopupGone("screenshot-hotkey-dialog"));
    // The comparison must prove that no third call follows, and a wait for a count cannot show
    // that. The pause gives a superfluous resume the time to appear in the log.
    settle(20);
    EXPECT_EQ(screenshotCalls, (QStringList{"unregisterHotkey", "registerHotkey F7"}));
    EXPECT_EQ(subtitle("settings-screenshot-hotkey"), QStringLiteral("Super+F7"));
    QFile stored(dir.filePath("support/screenshot-hotkey"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The stored form differs from the shown one: the key is "meta" in the file and "Super" in the
    // row.
    EXPECT_EQ(stored.readAll(), QByteArray("meta+F7"));
}

TEST_F(SettingsTest, DeviceNameDialogShowsTheEnginesVerdict) {
    openSettings();
    tap(findVisible("settings-device-name"));
    ASSERT_TRUE(waitForPopup("device-name-dialog"));
    QQuickItem* input = findVisible("device-name-input");
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    // 33 characters cannot be typed.
    input->setProperty("text", QString());
    // The 33rd key press is dropped at the field, which leaves 32 characters. Keys without Shift
    // give small letters, hence 'x' in the comparison.
    for (int i = 0; i < 33; ++i) key(Qt::Key_X);
    EXPECT_EQ(input->property("text").toString(), QString(32, 'x'));

    // Makes the engine refuse the next command. It applies to that one only: the rename after
    // Regenerate succeeds without the test resetting anything.
    engine.nextError = ui::models::DashboardErrorCode::invalidDeviceName;
    key(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return findVisible("device-name-input-error") != nullptr; }));
    EXPECT_EQ(text("device-name-input-error"), QStringLiteral("Use a name of up to 32 characters without control or direction-changing characters."));
    EXPECT_EQ(input->property("text").toString(), QString(32, 'x'));
    // The name did reach the engine, so the error shown is the engine's answer and not a check
    // made in the dialog.
    EXPECT_EQ(engine.calls.back(), "rename " + QString(32, 'x'));

    // Regenerate replaces the text and the error.
    click(findVisible("device-name-regenerate"));
    EXPECT_EQ(findVisible("device-name-input-error"), nullptr);
    const QString generated = input->property("text").toString();
    // The generated name cannot be predicted, so it is only compared with the old text. The cursor
    // must stand at its end, ready for further typing.
    EXPECT_NE(generated, QString(32, 'x'));
    EXPECT_EQ(input->property("cursorPosition").toInt(), generated.size());

    click(findVisible("device-name-save"));
    ASSERT_TRUE(waitPopupGone("device-name-dialog"));
    EXPECT_EQ(engine.calls.back(), "rename " + generated);

    // Cancel sends nothing.
    const auto calls = engine.calls.size();
    tap(findVisible("settings-device-name"));
    ASSERT_TRUE(waitForPopup("device-name-dialog"));
    click(findVisible("device-name-cancel"));
    ASSERT_TRUE(waitPopupGone("device-name-dialog"));
    EXPECT_EQ(engine.calls.size(), calls);
}


TEST_F(SettingsTest, DiagnosticsFollowTheLogLazilyAndCopyWhatWasShown) {
    // Events 0 to 1023. The variable number makes each line different, so a list or a copy that is
    // off by one line does not pass.
    for (int i = 0; i < 1024; ++i) engine.snapshot.logLines << QStringLiteral("ROUTE event=%1 peer=x").arg(i);
    openSettings();
    tap(findVisible("settings-diagnostics"));
    ASSERT_TRUE(waitForPopup("diagnostics-dialog"));
    QQuickItem* list = findVisible("diagnostics-list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 1024);
    // Lazy: only the rows in view (and a few around) exist.
    auto* content = list->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    // A list that created all its rows would have at least 1024 children here. The limit of 200
    // leaves ample room for the rows kept around the visible ones.
    EXPECT_LT(content->childItems().size(), 200);
    // Taken before the log changes below. It holds event 0 and lacks event 1024, which is how the
    // copy is told from the current log.
    const QString shown = engine.snapshot.logLines.join('\n');

    // The log grows while the dialog is open: the list follows, Copy all keeps what was built.
    engine.snapshot.logLines.removeFirst();
    // One line has left at the front and one joins at the end, so the count stays 1024. A list
    // that reacted only to a changed count would miss this update.
    engine.snapshot.logLines << QStringLiteral("ROUTE event=1024 peer=x");
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return list->property("atYEnd").toBool(); }));
    click(findVisible("copy-diagnostics"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
    EXPECT_EQ(text("copy-diagnostics"), QStringLiteral("Copied"));
    click(findVisible("close-diagnostics"));
    ASSERT_TRUE(waitPopupGone("diagnostics-dialog"));

    // No lines: the empty text, and Copy all copies nothing.
    engine.snapshot.logLines.clear();
    engine.push();
    settle();
    // A marker text, so that the empty clipboard at the end shows that the button did act and put
    // an empty text there.
    QGuiApplication::clipboard()->setText("before");
    // The shell's signal opens the dialog directly, without scrolling to the row and clicking it.
    shell->diagnosticsRequested();
    ASSERT_TRUE(waitForPopup("diagnostics-dialog"));
    EXPECT_EQ(text("diagnostics-empty"), QStringLiteral("No routing or session events yet."));
    click(findVisible("copy-diagnostics"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

TEST_F(SettingsTest, FeedbackKeepsTheMessageWhenTheUploadFails) {
    engine.snapshot.logLines = {"one", "two"};
    openSettings();
    shell->diagnosticsRequested();
    ASSERT_TRUE(waitForPopup("diagnostics-dialog"));
    click(findVisible("send-feedback"));
    ASSERT_TRUE(waitForPopup("feedback-dialog"));
    QQuickItem* submit = findVisible("submit-feedback");
    // Send depends on the text having something other than blanks: it is off for the empty field
    // and for a single space, and on once letters follow.
    EXPECT_FALSE(submit->isEnabled());
    QQuickItem* input = findVisible("feedback-input");
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    key(Qt::Key_Space);
    EXPECT_FALSE(submit->isEnabled());  // blanks only
    for (int k : {Qt::Key_H, Qt::Key_I}) key(k);
    EXPECT_TRUE(submit->isEnabled());
    // This build's service host never resolves: the upload fails and the text stays.
    click(submit);
    ASSERT_TRUE(waitFor("feedback-failed"));
    // The leading space typed earlier is still there, so the message is kept exactly as typed and
    // not trimmed in the field.
    EXPECT_EQ(input->property("text").toString(), QStringLiteral(" hi"));
    EXPECT_NE(findPopup("feedback-dialog"), nullptr);
    EXPECT_NE(findPopup("diagnostics-dialog"), nullptr);
}

// The message's limit counts user-perceived characters: 1,500 emoji stay whole and can be sent;
// a longer message stays whole too, its count in the error colour and Send disabled.
TEST_F(SettingsTest, FeedbackCountsCharactersAndNeverCutsTheMessage) {
    openSettings();
    shell->diagnosticsRequested();
    ASSERT_TRUE(waitForPopup("diagnostics-dialog"));
    click(findVisible("send-feedback"));
    ASSERT_TRUE(waitForPopup("feedback-dialog"));
    QQuickItem* input = findVisible("feedback-input");
    QQuickItem* submit = findVisible("submit-feedback");
    QQuickItem* count = findVisible("feedback-count");
    ASSERT_NE(input, nullptr);
    // Not fatal, unlike the check before it. If the counter is absent, the cases below still test
    // the text and the button, and the null check in the loop skips the counter.
    EXPECT_NE(count, nullptr);
    QString emoji;
    // Each of these takes two UTF-16 units, so the text has a length of 3000 in a QString while it
    // counts as 1500 characters. A limit applied to the string's length would refuse it.
    for (int i = 0; i < 1500; ++i) emoji += QStringLiteral("😀");
    QString families;
    // One family is three emoji joined by two zero-width joiners: 3 × 2 + 2 = 8 UTF-16 units for
    // one perceived character. With 2001 of them the count is one above the limit, and the string
    // is 16008 units long.
    for (int i = 0; i < 2001; ++i) families += QStringLiteral("👩‍👩‍👧");
    struct Case {
        const char* name;
        QString text;
        int characters;
        bool sends;
    };
    const Case cases[] = {
        {"1,500 emoji", emoji, 1500, true},
        {"2,001 families", families, 2001, false},
        {"2,000 letters", QString(2000, u'a'), 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input->setProperty("text", c.text);
        settle();
        // The field must hold the text unchanged even above the limit. The limit acts on the
        // button alone, and it is inclusive: 2000 letters can be sent.
        EXPECT_EQ(input->property("text").toString(), c.text);
        if (count) {
            EXPECT_EQ(count->property("text").toString(), QStringLiteral("%1 / 2000").arg(c.characters));
        }
        EXPECT_EQ(submit->isEnabled(), c.sends);
    }
}

TEST_F(SettingsTest, InstallElsewhereShowsTheLinkAndFivePlatforms) {
    openSettings();
    tap(findVisible("settings-install-elsewhere"));
    ASSERT_TRUE(waitForPopup("install-elsewhere-dialog"));
    const QString link = backend->installLink();
    EXPECT_TRUE(link.startsWith("https://"));
    EXPECT_TRUE(link.endsWith("/getapp/"));
    QQuickItem* qr = findVisible("install-elsewhere-qr");
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr->property("payload").toString(), link);
    EXPECT_EQ(qr->width(), 200);
    EXPECT_EQ(qr->property("quietZone").toReal(), 12);
    // A module count above zero shows that the payload was really encoded. The payload and the
    // size would be right even for an empty picture.
    EXPECT_GT(qr->property("modules").toInt(), 0);
    EXPECT_EQ(text("install-elsewhere-link"), link.mid(QStringLiteral("https://").size()));
    for (const char* anchor : {"android", "ios", "windows", "mac", "linux"})
        EXPECT_NE(findVisible(QStringLiteral("install-option-") + anchor), nullptr) << anchor;
    EXPECT_EQ(findVisible("install-option-all"), nullptr);
    // Both copy buttons copy the full link, each with its own copied state.
    QGuiApplication::clipboard()->setText("before");
    click(findVisible("copy-install-link"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    // The first button was used, so the second must still offer to copy. A shared copied state
    // would show "Copied" here already.
    EXPECT_EQ(text("copy-install-link-button"), QStringLiteral("Copy link"));
    // Resets the clipboard, since it holds the link already and the second button would pass
    // without doing anything.
    QGuiApplication::clipboard()->setText("before");
    click(findVisible("copy-install-link-button"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(text("copy-install-link-button"), QStringLiteral("Copied"));
}

TEST_F(SettingsTest, AllowlistAndBlockedDevices) {
    ui::models::AutoReceiveRule rule;
    rule.deviceId = QString(64, 'b');
    rule.displayName = "Bob";
    rule.enabled = true;
    engine.snapshot.autoReceiveRules = {rule};
    ui::models::BlockedDevice blocked;
    // No display name is set, so the header falls back to the id and shows its first 12 of 20
    // characters: 0123456789ab.
    blocked.deviceId = "0123456789abcdef0123";
    engine.snapshot.blockedDevices = {blocked};
    openSettings();
    // Each name is a run of its own in the line.
    EXPECT_EQ(subtitle("settings-auto-receive-allowlist-header"), QStringLiteral("\u2068Bob\u2069"));
    EXPECT_EQ(subtitle("settings-blocked-devices-header"), QStringLiteral("\u20680123456789ab\u2069"));
    // The tile starts collapsed. Its rows appear only after a tap on the header.
    EXPECT_EQ(findVisible("settings-auto-receive-" + rule.deviceId), nullptr);

    tap(findVisible("settings-auto-receive-allowlist-header"));
    ASSERT_TRUE(waitFor("settings-auto-receive-" + rule.deviceId));
    QQuickItem* toggle = findVisible("settings-auto-receive-switch-" + rule.deviceId);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->property("checked").toBool());
    // Holding the command opens a window between the tap and the engine's answer, in which the
    // switch must neither flip ahead nor accept a second tap.
    engine.holdCommands = true;
    tap(toggle);
    // It shows what the engine holds until the command's snapshot says otherwise.
    EXPECT_TRUE(toggle->property("checked").toBool());
    // The trailing 0 is the requested state: off.
    EXPECT_EQ(engine.calls.back(), "rule " + rule.deviceId + " 0");
    EXPECT_FALSE(toggle->isEnabled());  // busy
    QQuickItem* header = findVisible("settings-blocked-devices-header");
    tap(header);  // the header still expands while busy
    ASSERT_TRUE(waitFor("settings-unblock-" + blocked.deviceId));
    EXPECT_FALSE(findVisible("settings-unblock-" + blocked.deviceId)->isEnabled());
    // Has to be in place before release(), because the held command changes the snapshot through
    // it. The second condition serves the unblock further down.
    engine.onCommand = [&](const QString& call) {
        if (call.startsWith("rule ")) engine.snapshot.autoReceiveRules[0].enabled = false;
        if (call.startsWith("unblock ")) engine.snapshot.blockedDevices.clear();
    };
    engine.release();
    // Without this, the unblock below would be held too and its result would never arrive.
    engine.holdCommands = false;
    ASSERT_TRUE(spinUntil([&] { return !toggle->property("checked").toBool(); }));
    EXPECT_TRUE(toggle->isEnabled());

    // Unblocking the last blocked device collapses the tile.
    tap(findVisible("settings-unblock-" + blocked.deviceId));
    ASSERT_TRUE(spinUntil([&] { return subtitle("settings-blocked-devices-header") == QStringLiteral("No blocked devices."); }));
    EXPECT_EQ(engine.calls.back(), "unblock " + blocked.deviceId);
    EXPECT_EQ(findVisible("settings-unblock-" + blocked.deviceId), nullptr);
    // With no blocked devices left, a tap on the header must not expand the tile again.
    tap(findVisible("settings-blocked-devices-header"));
    EXPECT_FALSE(findVisible("settings-blocked-devices")->property("expanded").toBool());
}

TEST_F(SettingsTest, RemarkDialogStoresATrimmedRemark) {
    openSettings();
    const QString id = QString(32, 'c');
    // The third argument comes back as the field's placeholder, and the last is the remark to
    // start from, here none. That is why the field is empty and Clear is hidden.
    emit shell->remarkDialogRequested(QString(), id, "Printer", QString());
    ASSERT_TRUE(waitForPopup("device-remark-dialog"));
    QQuickItem* input = findVisible("device-remark-input");
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    EXPECT_EQ(input->property("placeholderText").toString(), QStringLiteral("Printer"));
    EXPECT_EQ(findVisible("device-remark-clear"), nullptr);
    // Typed as " ok " and stored as "ok". Clear shows up as soon as the field has content.
    for (int k : {Qt::Key_Space, Qt::Key_O, Qt::Key_K, Qt::Key_Space}) key(k);
    ASSERT_NE(findVisible("device-remark-clear"), nullptr);
    click(findVisible("device-remark-save"));
    ASSERT_TRUE(waitPopupGone("device-remark-dialog"));
    // Compared as an optional, so a missing remark differs from an empty one. After Clear and Save
    // the entry must be gone, not blank.
    EXPECT_EQ(ui::desktop::DevicePreferences::instance().remarkForId(id), std::optional<QString>("ok"));

    // A control character is refused with the help text; the remark stays.
    emit shell->remarkDialogRequested(QString(), id, "Printer", "ok");
    ASSERT_TRUE(waitForPopup("device-remark-dialog"));
    input = findVisible("device-remark-input");
    ASSERT_TRUE(spinUntil([&] { return input->hasActiveFocus(); }));
    // U+202E, the right-to-left override, has no key of its own, so the characters are sent as the
    // text of an unknown key. The field accepts it, and the refusal comes only on saving.
    for (const QChar c : QStringLiteral("\u202Egpj"))
        QTest::sendKeyEvent(QTest::Click, view.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
    settle();
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("ok\u202Egpj"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitFor("device-remark-input-error"));
    EXPECT_EQ(text("device-remark-input-error"),
              QStringLiteral("Up to 32 characters. Names cannot include control or direction-changing characters."));
    EXPECT_NE(findPopup("device-remark-dialog"), nullptr);
    EXPECT_EQ(ui::desktop::DevicePreferences::instance().remarkForId(id), std::optional<QString>("ok"));
    // Clear empties the field and the line; saving that removes the remark.
    click(findVisible("device-remark-clear"));
    EXPECT_EQ(findVisible("device-remark-input-error"), nullptr);
    click(findVisible("device-remark-save"));
    ASSERT_TRUE(waitPopupGone("device-remark-dialog"));
    EXPECT_EQ(ui::desktop::DevicePreferences::instance().remarkForId(id), std::nullopt);
}

TEST_F(SettingsTest, StorageTileOffersItsActionsFromTenMebibytes) {
    QDir().mkpath(dir.filePath("support/big"));
    QFile big(dir.filePath("support/big/data.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Exactly 10 × 1024 × 1024 bytes, the smallest size at which the actions appear. Resizing sets
    // the length without writing the content.
    big.resize(10485760);
    big.close();
    QDir().mkpath(dir.filePath("cache/thumbs"));
    QFile small(dir.filePath("cache/thumbs/a.bin"));
    ASSERT_TRUE(small.open(QIODevice::WriteOnly));
    // 1536 bytes are 1.5 KB, the amount that the message after clearing must name. In megabytes
    // they are too little to change the first decimal of the total.
    small.write(QByteArray(1536, 'x'));
    small.close();
    openSettings();
    // The folders are scanned after the page opens, so the total is awaited. It must be there
    // before the tile's buttons can be expected.
    ASSERT_TRUE(spinUntil([&] { return text("settings-storage-total") == QStringLiteral("10.0 MB"); }));
    ASSERT_TRUE(waitFor("settings-clear-cache"));
    tap(findVisible("settings-diagnose-storage"));
    ASSERT_TRUE(waitForPopup("diagnostics-dialog"));
    EXPECT_EQ(findPopup("diagnostics-dialog")->property("title").toString(), QStringLiteral("Storage used"));
    const QString report = findPopup("diagnostics-dialog")->property("copyText").toString();
    // Only the beginning is compared: the total and the largest folder. The lines after it depend
    // on what else lies in the support folder.
    EXPECT_TRUE(report.startsWith("storage_scan root=app total_mb=10.0\nstorage_dir app:big mb=10.0")) << report.toStdString();
    click(findVisible("close-diagnostics"));
    ASSERT_TRUE(waitPopupGone("diagnostics-dialog"));

    // Cancel changes nothing; Clear frees the cache folder and tells how much.
    tap(findVisible("settings-clear-cache"));
    ASSERT_TRUE(waitForPopup("settings-clear-cache-dialog"));
    tap(findVisible("settings-clear-cache-confirm-cancel"));
    ASSERT_TRUE(waitPopupGone("settings-clear-cache-dialog"));
    // Checked right after the cancelled dialog has closed, so that the deletion seen later can
    // only come from the confirmed one.
    EXPECT_TRUE(QFile::exists(dir.filePath("cache/thumbs/a.bin")));
    tap(findVisible("settings-clear-cache"));
    ASSERT_TRUE(waitForPopup("settings-clear-cache-dialog"));
    tap(findVisible("settings-clear-cache-confirm"));
    ASSERT_TRUE(waitPopupGone("settings-clear-cache-dialog"));
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(dir.filePath("cache/thumbs/a.bin")); }));
    ASSERT_TRUE(spinUntil([&] { return text("snackBarText") == QStringLiteral("Cache cleared. Freed \u20681.5 KB\u2069."); }));
    // Clearing empties the cache folder but keeps the folder itself.
    EXPECT_TRUE(QDir(dir.filePath("cache")).exists());
    // Nothing left: the other message (once the rescan that follows a clearing is done).
    ASSERT_TRUE(spinUntil([&] {
        QQuickItem* button = findVisible("settings-clear-cache");
        return button && button->isEnabled();
    }));
    tap(findVisible("settings-clear-cache"));
    ASSERT_TRUE(waitForPopup("settings-clear-cache-dialog"));
    tap(findVisible("settings-clear-cache-confirm"));
    ASSERT_TRUE(spinUntil([&] { return text("snackBarText") == QStringLiteral("No cache to clear."); }));
}

TEST_F(SettingsTest, TheVersionLinesLongPressCopiesTheServiceId) {
    openSettings();
    ASSERT_TRUE(waitFor("engine-version"));
    QQuickItem* version = findVisible("engine-version");
    // The press below uses window coordinates, so the line must be scrolled into view before its
    // centre is computed.
    reveal(version);
    QGuiApplication::clipboard()->setText("before");
    const QPoint centre = version->mapToScene(QPointF(version->width() / 2, version->height() / 2)).toPoint();
    // Press and release are sent separately, because an ordinary click would let go before the
    // long press is recognised. The release follows once the message is up, which leaves no button
    // held at the end.
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, centre);
    // Held until the long press is recognised.
    ASSERT_TRUE(spinUntil([&] { return text("snackBarText").startsWith(QStringLiteral("DID ")); }));
    QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, centre);
    const QString id = QGuiApplication::clipboard()->text();
    // The clipboard must have changed from the marker and hold something, and the message must
    // name exactly the copied id.
    EXPECT_NE(id, QStringLiteral("before"));
    EXPECT_FALSE(id.isEmpty());
    EXPECT_EQ(text("snackBarText"), QStringLiteral("DID ") + id);
}

TEST_F(SettingsTest, AnInstallPageThatCannotOpenSaysSo) {
    openSettings();
    // Nothing on this platform opens this scheme.
    backend->openInstallOption(QStringLiteral("pelvane-none://install#linux"));
    // No message has been shown before in this test, so the first text that is not empty must be
    // the failure.
    ASSERT_TRUE(spinUntil([&] { return !text("snackBarText").isEmpty(); }));
    EXPECT_EQ(text("snackBarText"), QStringLiteral("Could not open the browser. Copy the link and open it manually."));
}

// The window's own entries open the tab's dialogs: the app bar's diagnostics button, the
// Receive tab's name edit, the Send tab's install links and a device's remark edit.
TEST_F(SettingsTest, TheWindowsEntriesOpenTheDialogs) {
    const QString id = QString(32, 'a');
    // A reachable and verified device, so that the Send tab has a card whose remark can be edited.
    // Its id is part of the names of the buttons looked up below.
    ui::models::DashboardDevice desk;
    desk.deviceId = id;
    desk.displayName = "Desk";
    desk.platform = "Linux";
    desk.reachable = true;
    desk.verified = true;
    desk.verifiedIdentity = QString(64, 'a');
    desk.addresses = {"10.0.0.9:40000"};
    engine.snapshot.devices = {desk};
    openSettings();
    struct Entry {
        AppShell::Tab tab;
        QString button;
        QString dialog;
        // Empty when no button is named for closing. The dialog is then closed through its own
        // close() method.
        QString close;
    };
    const Entry entries[] = {
        {AppShell::receive, "open-diagnostics", "diagnostics-dialog", "close-diagnostics"},
        {AppShell::receive, "receive-edit-device-name", "device-name-dialog", "device-name-cancel"},
        {AppShell::send, "devices-install-elsewhere", "install-elsewhere-dialog", ""},
        {AppShell::send, "edit-remark-" + id, "device-remark-dialog", "device-remark-cancel"},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.button.toStdString());
        shell->setCurrentTab(e.tab);
        // The remark button sits inside the device's card and may be hidden until the card is
        // expanded. The expander is tapped only if the button is not visible yet, since the card
        // could be open already.
        if (e.button.startsWith("edit-remark-")) {
            ASSERT_TRUE(waitFor("expand-device-" + id));
            if (!findVisible(e.button)) tap(findVisible("expand-device-" + id));
        }
        ASSERT_TRUE(waitFor(e.button));
        // A button can be visible while the controller is still busy, and a tap on a disabled one
        // would open nothing.
        ASSERT_TRUE(spinUntil([&] { return findVisible(e.button)->isEnabled(); }));
        tap(findVisible(e.button));
        ASSERT_TRUE(waitForPopup(e.dialog));
        QObject* dialog = findPopup(e.dialog);
        if (!e.close.isEmpty() && findVisible(e.close)) tap(findVisible(e.close));
        else QMetaObject::invokeMethod(dialog, "close");
        // Needed before the next entry: a modal popup that is still closing would take the click
        // meant for the next button.
        ASSERT_TRUE(waitPopupGone(e.dialog));
    }
}

TEST_F(SettingsTest, AboutTileWithoutAChannelShowsOnlyTheVersion) {
    openSettings();
    ASSERT_TRUE(waitFor("engine-version"));
    // The version comes from the test's engine. The three lookups after it cover the update and
    // rating controls, which must be absent here and not just disabled.
    EXPECT_EQ(text("engine-version"), QStringLiteral("Engine \u2068test-1\u2069"));
    EXPECT_EQ(findVisible("settings-check-updates"), nullptr);
    EXPECT_EQ(findVisible("settings-update-status"), nullptr);
    EXPECT_EQ(findVisible("settings-rate-app"), nullptr);
}

}  // namespace
}  // namespace pelvane::app::testing

namespace pelvane::app::testing {
namespace {

// The tab over the real engine (the native library, its own support folder, the in-process
// host's discovery): what the engine accepts and refuses as this device's name.
class SettingsRealEngine : public WindowTest {
protected:
    // The limit is twice that of the other fixture, because a real engine has to start and answer.
    // A condition that is met sooner ends the wait at once.
    static bool until(const std::function<bool()>& done, int ms = 120000) { return QTest::qWaitFor(done, ms); }
    void start() {
        // The engine library of this build.
        if (qEnvironmentVariableIsEmpty("PELVANE_ENGINE_DIR")) qputenv("PELVANE_ENGINE_DIR", PELVANE_TEST_ENGINE_DIR);
        // Order matters: the app takes the view by reference, the page exists only after load(),
        // and the backend is attached before the window is shown.
        view = std::make_unique<QQuickView>();
        view->resize(1100, 760);
        app = std::make_unique<PelvaneApp>(*view, *messenger);
        shell = &app->shell();
        app->load();
        ASSERT_NE(view->rootObject(), nullptr) << qmlWarnings().join('\n').toStdString();
        backend = ui::settings::attach(*app, *view, *messenger);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        shell->setCurrentTab(AppShell::settings);
        // hasSnapshot() stands first because the name is read through the snapshot pointer. The
        // wait for an idle controller matters as well, since the name row is inactive while a
        // command runs.
        ASSERT_TRUE(until([&] {
            const auto* c = shell->controller();
            return c->hasSnapshot() && !c->snapshot()->localDisplayName.isEmpty() && !c->busy();
        })) << "the engine did not start";
    }
    // Dereferences the snapshot, so it may be called only after start() has succeeded.
    QString localName() const { return shell->controller()->snapshot()->localDisplayName; }
    void openDialog() {
        QQuickItem* row = findVisible("settings-device-name");
        ASSERT_NE(row, nullptr);
        // The signal below opens the dialog without a click on the row, so the readiness that a
        // click would need is checked here.
        ASSERT_TRUE(until([&] { return row->property("active").toBool(); }));
        emit shell->deviceNameDialogRequested(localName());
        ASSERT_TRUE(until([&] { return findPopup("device-name-dialog") != nullptr; }));
        // Looked up anew on each opening, so that `input` belongs to the dialog now on screen.
        input = findVisible("device-name-input");
        ASSERT_NE(input, nullptr);
        ASSERT_TRUE(until([&] { return input->hasActiveFocus(); }));
    }
    // Sends each character as the text of an unknown key, which also works for characters that no
    // key produces, such as U+202E.
    void type(const QString& text) {
        for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, view.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        settle();
    }

    QString subtitle() {
        QQuickItem* row = findVisible("settings-device-name");
        return row ? row->property("subtitle").toString() : QString();
    }

    ui::settings::SettingsBackend* backend = nullptr;
    // Set by openDialog() and meant for use only while that dialog is open.
    QQuickItem* input = nullptr;
};

TEST_F(SettingsRealEngine, RenameAcceptedAndRefused) {
    start();
    // A fatal assertion inside start() returns from start() alone. Without this check the test
    // would go on with a shell or a snapshot that may not exist.
    if (HasFatalFailure()) return;

    // Accepted: the dialog closes and the snapshot carries the new name.
    openDialog();
    input->setProperty("text", QString());
    type(QStringLiteral("Desk at home"));
    key(Qt::Key_Return);
    ASSERT_TRUE(until([&] { return findPopup("device-name-dialog") == nullptr; }));
    // The dialog's closing and the new snapshot are awaited separately, as the name may arrive
    // after the popup has gone.
    ASSERT_TRUE(until([&] { return localName() == QStringLiteral("Desk at home"); }));
    // Only the beginning is compared, because the code after the separator comes from the real
    // engine's id and is not known here.
    EXPECT_TRUE(until([&] { return subtitle().startsWith(QStringLiteral("\u2068Desk at home\u2069 · ")); }));

    // Refused (a direction-changing character): the typed text stays with the code's text
    // under the field, and the name in force does not change.
    openDialog();
    input->setProperty("text", QString());
    type(QStringLiteral("Desk\u202Eevil"));
    // The field takes the character without complaint. This makes sure that the name sent is the
    // bad one, and that the refusal below is not about a text already altered.
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("Desk\u202Eevil"));
    key(Qt::Key_Return);
    ASSERT_TRUE(until([&] { return findVisible("device-name-input-error") != nullptr; }));
    EXPECT_EQ(findVisible("device-name-input-error")->property("text").toString(),
              QStringLiteral("Use a name of up to 32 characters without control or direction-changing characters."));
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("Desk\u202Eevil"));
    EXPECT_NE(findPopup("device-name-dialog"), nullptr);
    // The refused name must not have replaced the one accepted in the first half of the test.
    EXPECT_EQ(localName(), QStringLiteral("Desk at home"));
    click(findVisible("device-name-cancel"));
    ASSERT_TRUE(until([&] { return findPopup("device-name-dialog") == nullptr; }));
}

}  // namespace
}  // namespace pelvane::app::testing
