/*
 * Puts the real app window into a test, drives it with synthetic keys and clicks, and finds its
 * items and popups by object name. SetUp prepares directories, messenger and host, the test
 * arranges the engine, startWindow loads the QML and waits for the first snapshot, and TearDown
 * takes it all down again. No event loop runs by itself, so whatever waits goes through spinUntil
 * or settle, which process events in short turns. QML warnings gather in one list for the whole
 * process, which SetUp empties and TearDown requires to be empty. The free functions measure where
 * focused items and single characters end up.
 */
#include "window_fixture.hpp"

#include <QDir>
#include <QGlyphRun>
#include <QTextLayout>

#include <pelvane/ui/l10n/app_strings.hpp>

namespace pelvane::app::testing {

QStringList& qmlWarnings() {
    static QStringList warnings;
    return warnings;
}

namespace {
QtMessageHandler previous = nullptr;
void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Only messages that name the app's own QML count, so other warnings of Qt do not fail a test.
    // Each message is still passed on to the earlier handler.
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QStringLiteral("qrc:/Pelvane")))
        qmlWarnings().push_back(message);
    if (previous) previous(type, context, message);
}
}  // namespace

void installWarningCollector() {
    // SetUp calls this for each test, but the handler may be installed only once: a second time,
    // previous would become collect itself, which would then call itself without end.
    static const bool installed = [] {
        previous = qInstallMessageHandler(collect);
        return true;
    }();
    (void)installed;
}

bool spinUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left, and one that came true in the last turn is still seen.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void settle(int turns) {
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QString outOfView(QQuickItem* item) {
    // Goes through all ancestors, because a view that shows the item may itself be scrolled out of
    // an outer one. The innermost view that fails is reported, and a null item gives an empty
    // result.
    for (QQuickItem* view = item ? item->parentItem() : nullptr; view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable")) continue;
        auto* content = view->property("contentItem").value<QQuickItem*>();
        const QRectF box = item->mapRectToItem(content, item->boundingRect());
        const QRectF shown(view->property("contentX").toReal(), view->property("contentY").toReal(), view->width(),
                           view->height());
        // Larger than the view: any part of it will do.
        const bool whole = box.width() <= shown.width() && box.height() <= shown.height();
        // Both rectangles are in content coordinates. A view 400 high at contentY 100 shows 100 to
        // 500, so an item from 480 to 520 is reported, although part of it is visible.
        if (whole ? shown.contains(box) : shown.intersects(box)) continue;
        const auto text = [](const QRectF& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
        return QStringLiteral("%1 at %2 outside %3 %4")
            .arg(item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName(),
                 text(box), view->parent() ? view->parent()->objectName() : QString(), text(shown));
    }
    return {};
}

QList<QPair<qreal, qreal>> glyphSpans(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Only one line is created, so it must be wide enough to hold the whole text without wrapping.
    line.setLineWidth(100000);
    layout.endLayout();
    QList<QPair<qreal, qreal>> out;
    for (int i = 0; i < text.size(); ++i) {
        QRectF box;
        for (const QGlyphRun& run : line.glyphRuns(i, 1)) box |= run.boundingRect();
        out.push_back({box.left(), box.right()});
    }
    return out;
}

// `run` must not be empty, as its last character is looked up. Only its first occurrence in `text`
// is judged, and a run that does not occur gives false.
bool drawnWhole(const QString& text, const QString& run, const QFont& font) {
    const qsizetype at = text.indexOf(run);
    if (at < 0) return false;
    const auto boxes = glyphSpans(text, font);
    const auto centre = [&](qsizetype i) { return (boxes[i].first + boxes[i].second) / 2; };
    for (qsizetype i = at; i + 1 < at + run.size(); ++i)
        if (centre(i + 1) <= centre(i)) return false;
    const qreal left = boxes[at].first, right = boxes[at + run.size() - 1].second;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Characters without a glyph have an empty box at 0 and are passed over. With a run drawn
        // from 40 to 90, another character centred at 60 breaks it, and one at 95 does not.
        if ((i >= at && i < at + run.size()) || boxes[i].first == boxes[i].second) continue;
        if (centre(i) > left && centre(i) < right) return false;
    }
    return true;
}

QStringList tabThroughInView(QQuickWindow& window, int presses, QStringList* reached) {
    QStringList failures;
    for (int i = 0; i < presses; ++i) {
        QTest::keyClick(&window, Qt::Key_Tab);
        // Gives the views time to scroll to the new focus before its position is measured.
        settle(3);
        QQuickItem* focused = window.activeFocusItem();
        if (!focused) continue;
        if (reached) reached->push_back(focused->objectName());
        const QString problem = outOfView(focused);
        if (!problem.isEmpty()) failures << QStringLiteral("Tab %1: %2").arg(i + 1).arg(problem);
    }
    return failures;
}

void WindowTest::SetUp() {
    installWarningCollector();
    qmlWarnings().clear();
    ASSERT_TRUE(dir.isValid());
    // Set before the host and the app exist, so that what they read while being built already
    // points into this test's own directory.
    qputenv("PELVANE_SUPPORT_DIR", dir.filePath("support").toLocal8Bit());
    qputenv("PELVANE_DOWNLOADS_DIR", dir.filePath("downloads").toLocal8Bit());
    qputenv("PELVANE_CACHE_DIR", dir.filePath("cache").toLocal8Bit());
    QDir().mkpath(dir.filePath("support"));
    messenger = std::make_unique<pelvane::channels::Messenger>();
    host = std::make_unique<pelvane::ui::testing::TestHost>(
        *messenger, pelvane::ui::testing::TestHost::Options{false, [this](const QString& line) { hostLines << line; }});
    // desktopAnswer is looked up at each call, so a test may set or change it after SetUp.
    host->setDesktopAnswer([this](const pelvane::channels::MethodCall& call) {
        return desktopAnswer ? desktopAnswer(call) : std::nullopt;
    });
}

void WindowTest::startWindow() {
    view = std::make_unique<QQuickView>();
    view->resize(1100, 1600);  // tall enough that nothing needs scrolling into view
    app = updateOptions ? std::make_unique<PelvaneApp>(*view, *messenger, &engine, *updateOptions, nullptr)
                        : std::make_unique<PelvaneApp>(*view, *messenger, &engine, nullptr);
    // Borrowed from app, and valid only as long as app lives.
    shell = &app->shell();
    app->load();
    ASSERT_NE(view->status(), QQuickView::Error) << qmlWarnings().join(QLatin1Char('\n')).toStdString();
    ASSERT_NE(view->rootObject(), nullptr);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_TRUE(spinUntil([this] { return shell->controller()->hasSnapshot(); }));
    settle();
}

void WindowTest::TearDown() {
    // The view goes first, so its items are destroyed while the app, host and messenger still
    // exist. Left to the order of the members, app would go before it. The warnings are checked
    // last to include those raised on the way down.
    view.reset();
    app.reset();
    host.reset();
    messenger.reset();
    settle();
    EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join(QLatin1Char('\n')).toStdString();
}

namespace {

// Items by the visual tree (Repeater and popup items have no QObject parent to search).
void collect_items(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item->objectName() == name) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collect_items(child, name, out);
}

}  // namespace

namespace {

void collect_objects(QQuickItem* item, const QString& name, QList<QObject*>& out) {
    // Popups are plain objects hanging from some item, so each item is asked for its direct
    // children only. A recursive search would list the same popup again for every ancestor.
    for (QObject* child : item->findChildren<QObject*>(name, Qt::FindDirectChildrenOnly))
        if (!qobject_cast<QQuickItem*>(child)) out.push_back(child);
    for (QQuickItem* child : item->childItems()) collect_objects(child, name, out);
}

}  // namespace

QObject* WindowTest::findPopup(const QString& objectName) const {
    QList<QObject*> out;
    if (view) collect_objects(view->contentItem(), objectName, out);
    for (QObject* o : out)
        if (o->property("opened").toBool()) return o;
    return nullptr;
}

// `opened` turns true only after the opening transition, so the popup is ready for input when this
// returns true.
bool WindowTest::waitForPopup(const QString& objectName) {
    return spinUntil([&] { return findPopup(objectName) != nullptr; });
}

bool WindowTest::waitPopupGone(const QString& objectName) {
    // Until its closing transition ended too: a modal popup takes clicks until then.
    return spinUntil([&] {
        QList<QObject*> out;
        if (view) collect_objects(view->contentItem(), objectName, out);
        // True for an empty list as well, so a popup that was destroyed counts as gone.
        return std::none_of(out.begin(), out.end(), [](QObject* o) { return o->property("visible").toBool(); });
    });
}

QList<QQuickItem*> WindowTest::findAll(const QString& objectName) const {
    QList<QQuickItem*> out;
    if (view) collect_items(view->contentItem(), objectName, out);
    return out;
}

QQuickItem* WindowTest::find(const QString& objectName) const {
    const auto items = findAll(objectName);
    return items.isEmpty() ? nullptr : items.first();
}

QQuickItem* WindowTest::findVisible(const QString& objectName) const {
    for (QQuickItem* item : findAll(objectName))
        if (item->isVisible() && item->width() > 0) return item;
    return nullptr;
}

bool WindowTest::waitFor(const QString& objectName) {
    return spinUntil([&] { return findVisible(objectName) != nullptr; });
}

// Also true at once for an item that has not appeared yet, so wait for it to show before waiting
// for it to go.
bool WindowTest::waitGone(const QString& objectName) {
    return spinUntil([&] { return findVisible(objectName) == nullptr; });
}

void WindowTest::click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // The click goes to the window at the item's centre, so anything lying over that point
    // receives it instead.
    QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void WindowTest::key(int k, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(view.get(), static_cast<Qt::Key>(k), modifiers);
    settle();
}

QString WindowTest::catalogueText(const char* key) {
    static pelvane::ui::l10n::AppStrings strings;
    return strings.property(key).toString();
}

QStringList WindowTest::hostCalls(const QString& method) const {
    QStringList out;
    // The method is the third field of a line, counted from 0 and parted by single spaces.
    for (const QString& line : hostLines)
        if (line.section(u' ', 2, 2) == method) out << line;
    return out;
}

}  // namespace pelvane::app::testing
