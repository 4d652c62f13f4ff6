#pragma once
// The whole window offscreen over a fake engine and the in-process test host.

#include "fake_engine.hpp"

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace pelvane::app::testing {

// Every QML warning of the window fails the test that caused it.
QStringList& qmlWarnings();
void installWarningCollector();

bool spinUntil(const std::function<bool()>& done, int ms = 30000);
void settle(int turns = 10);

// Where `item` is not shown whole by a scrollable view around it ("" when every one shows it):
// the view's name and the item's and the view's rectangles in the view's content.
QString outOfView(QQuickItem* item);
// Tabs through the window up to `presses` times, checking after each that the focused item is
// in view (outOfView); returns the failures, one line each, and the focused items' names in
// `reached`.
QStringList tabThroughInView(QQuickWindow& window, int presses, QStringList* reached = nullptr);

// Where each character of `text` is drawn, laid out as a text item lays it out (the paragraph's
// direction from its content): from the left to the right edge of its glyphs (nothing for a
// character without one).
QList<QPair<qreal, qreal>> glyphSpans(const QString& text, const QFont& font);
// Whether `run` is drawn as one left-to-right unit inside `text`: its characters one after the
// other, left to right, with nothing of the rest of the line between them.
bool drawnWhole(const QString& text, const QString& run, const QFont& font);

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the window (after the test arranged the engine's snapshot).
    void startWindow();
    QQuickItem* find(const QString& objectName) const;
    QList<QQuickItem*> findAll(const QString& objectName) const;
    // The first visible item with that name (several may exist, one shown).
    QQuickItem* findVisible(const QString& objectName) const;
    bool waitFor(const QString& objectName);
    // Dialogs and menus (not items): the open one with that name.
    QObject* findPopup(const QString& objectName) const;
    bool waitForPopup(const QString& objectName);
    bool waitPopupGone(const QString& objectName);
    bool waitGone(const QString& objectName);
    void click(QQuickItem* item);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QStringList hostCalls(const QString& method) const;
    // A plain text of the English catalogue by its key.
    static QString catalogueText(const char* key);

    // Answers of the test host's "pelvane/desktop" that a test sets; none for the defaults.
    std::function<std::optional<pelvane::channels::Value>(const pelvane::channels::MethodCall&)> desktopAnswer;
    // The update controller's options, when a test sets them before startWindow.
    std::optional<pelvane::ui::updates::UpdateController::Options> updateOptions;
    QTemporaryDir dir;
    std::unique_ptr<pelvane::channels::Messenger> messenger;
    std::unique_ptr<pelvane::ui::testing::TestHost> host;
    QStringList hostLines;
    FakeEngine engine;
    std::unique_ptr<QQuickView> view;
    std::unique_ptr<PelvaneApp> app;
    AppShell* shell = nullptr;
};

// Sample values of the engine's records, as tests arrange them.
inline DashboardDevice device(const QString& id, const QString& name, bool reachable = true) {
    DashboardDevice d;
    d.deviceId = id;
    d.displayName = name;
    d.reachable = reachable;
    d.platform = "Linux";
    d.addresses = {"10.0.0.9:40000"};
    return d;
}

inline IncomingOffer offer(const QString& id, const QString& name, qint64 items = 1) {
    IncomingOffer o;
    o.transferId = id;
    o.peerName = "Laptop";
    o.peerId = QString(32, QLatin1Char('c'));
    o.itemCount = items;
    o.primaryName = name;
    o.totalBytes = 2048;
    return o;
}

inline TransferTask task(const QString& id, TransferDirection direction, TransferTaskStatus status) {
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

}  // namespace pelvane::app::testing
