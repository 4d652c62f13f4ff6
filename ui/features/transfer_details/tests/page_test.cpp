// The page's QML offscreen over the scripted engine: layouts, the back-home button, Escape, the
// bar's reading order and its cancel confirmation, assistive technology (every shown text, the
// progress values), the queue rows and the completion sheet's answers.

#include "details_fixture.hpp"

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/app/presentation.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/details/page_hook.hpp>
#include <pelvane/ui/testing/accessible_texts.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QAccessible>
#include <QQmlContext>
#include <QQmlProperty>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace pelvane::ui::details {
namespace {

using namespace testing;
using app::qstr;
using WS = records::TransferTaskStatus;
using WI = records::TransferDetailItemStatus;

// The page for transfer "t" (running, three files) in its own window over its own engine.
struct PageSession {
    PageSession() {
        f.engine.task("t") = wireTask("t", WS::transferring, 10'000, 2'500, 1'000);
        f.engine.task("t").item_count = 3;
    }
    void open(QSize size = {1100, 760}, const QString& id = "t") {
        f.start();
        shell = std::make_unique<ShellStub>(f.controller.get());
        window = std::make_unique<PageWindow>(texts, shell.get(), size);
        ASSERT_NE(window->open(id), nullptr) << qmlWarnings().join('\n').toStdString();
        ASSERT_TRUE(spinUntil([&] { return window->state() != nullptr; }));
    }
    void threeItems() {
        auto d = wireDetail("t", {wireItem("a.jpg", WI::completed, 100, 100), wireItem("b.mov", WI::transferring, 9000, 2400),
                                  wireItem("c.txt", WI::waiting, 900)});
        d.peak_bytes_per_second = 2000;
        f.engine.pushDetail(d);
        settle();
    }
    void update(const std::function<void(records::TransferTask&)>& change) {
        change(f.engine.task("t"));
        f.engine.push();
        settle();
    }
    void complete() {
        update([](records::TransferTask& t) {
            t.status = WS::completed;
            t.transferred_bytes = t.total_bytes;
            t.elapsed_ms = 4000;
            t.average_bytes_per_second = 2500;
        });
        f.engine.closeDetails();
        ASSERT_TRUE(spinUntil([&] { return window->findVisible("transfer-completed-sheet-t") != nullptr; }));
    }

    Texts texts;
    ControllerFixture f;
    std::unique_ptr<ShellStub> shell;
    std::unique_ptr<PageWindow> window;
};

class DetailsPage : public ::testing::Test, public PageSession {
protected:
    void SetUp() override {
        collectQmlWarnings();
        qmlWarnings().clear();
    }
    void TearDown() override {
        window.reset();
        EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join('\n').toStdString();
    }
};

void dump(QQuickItem* item, int depth = 0) {
    if (!item) return;
    qWarning().noquote() << QString(depth * 2, ' ') + item->metaObject()->className() << item->objectName() << item->isVisible() << item->width() << item->height();
    for (auto* c : item->childItems()) dump(c, depth + 1);
}

TEST_F(DetailsPage, WideLayoutHasTwoPanes42To58) {
    open({1100, 760});
    threeItems();
    if (qEnvironmentVariableIsSet("DUMP")) dump(window->window()->contentItem());
    ASSERT_TRUE(window->state()->wide());
    QQuickItem* left = window->findVisible("details-summary-pane");
    QQuickItem* right = window->findVisible("details-queue");
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_NEAR(left->width() / (left->width() + right->width()), 0.42, 0.01);
    EXPECT_EQ(window->findAll("details-item-name").size(), 3);
    EXPECT_NE(window->findVisible("details-connection-notice"), nullptr);
}

TEST_F(DetailsPage, NarrowColumnIsAtMost680Wide) {
    open({1000, 760});
    auto d = wireDetail("t", {wireItem("a.jpg", WI::transferring, 100, 10), wireItem("b.mov", WI::waiting, 9000)});
    f.engine.pushDetail(d);  // two items: narrow at any width
    settle();
    EXPECT_FALSE(window->state()->wide());
    EXPECT_EQ(window->findVisible("details-summary-pane"), nullptr);
    QQuickItem* peer = window->findVisible("details-peer-card");
    ASSERT_NE(peer, nullptr);
    EXPECT_LE(peer->width(), 680);
    EXPECT_NEAR(peer->mapToScene({0, 0}).x() + peer->width() / 2, 500, 2);  // centred
}

TEST_F(DetailsPage, UnknownIdShowsOnlyTheWayBack) {
    open({1100, 760}, "missing");
    QQuickItem* home = window->findVisible("transfer-details-back-home");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(window->findVisible("details-action-bar"), nullptr);
    EXPECT_EQ(window->findVisible("details-peer-card"), nullptr);
    window->click(home);
    EXPECT_EQ(window->depth(), 1);
}

TEST_F(DetailsPage, EscapeClosesThePage) {
    open();
    EXPECT_EQ(window->depth(), 2);
    window->key(Qt::Key_Escape);
    EXPECT_EQ(window->depth(), 1);
}

TEST_F(DetailsPage, TabReachesTheBarInReadingOrder) {
    open();
    QStringList order;
    for (int i = 0; i < 12; ++i) {
        window->key(Qt::Key_Tab);
        const QString name = window->focusName();
        if (!name.isEmpty() && !order.contains(name)) order << name;
    }
    const qsizetype collapse = order.indexOf("transfer-details-collapse");
    const qsizetype pause = order.indexOf("details-pause-t");
    const qsizetype minimize = order.indexOf("details-minimize-t");
    const qsizetype cancel = order.indexOf("details-cancel-t");
    EXPECT_GE(collapse, 0) << order.join(' ').toStdString();
    EXPECT_LT(collapse, pause) << order.join(' ').toStdString();
    EXPECT_LT(pause, minimize) << order.join(' ').toStdString();
    EXPECT_LT(minimize, cancel) << order.join(' ').toStdString();
    // Space activates the focused button: cancel asks first.
    while (window->focusName() != "details-cancel-t") window->key(Qt::Key_Tab);
    window->key(Qt::Key_Space);
    EXPECT_TRUE(spinUntil([&] { return window->findVisible("confirm-cancel-t") != nullptr; }));
}

TEST_F(DetailsPage, CancelRunsOnlyAfterTheConfirmation) {
    open();
    window->click(window->findVisible("details-cancel-t"));
    QQuickItem* confirm = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (confirm = window->findVisible("confirm-cancel-t")) != nullptr; }));
    settle(30);
    EXPECT_TRUE(f.engine.calls.empty());
    window->click(confirm);
    ASSERT_TRUE(spinUntil([&] { return !f.engine.calls.empty(); }));
    EXPECT_EQ(f.engine.calls, std::vector<QString>({"control cancel t"}));
}

TEST_F(DetailsPage, RingReadsAsAProgressBarAndTheSparklineIsHidden) {
    open();
    QQuickItem* painter = window->findVisible("details-progress-ring");
    ASSERT_NE(painter, nullptr);
    QAccessibleInterface* ring = QAccessible::queryAccessibleInterface(painter->parentItem());
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->role(), QAccessible::ProgressBar);
    ASSERT_NE(ring->valueInterface(), nullptr);
    EXPECT_EQ(ring->valueInterface()->currentValue().toInt(), 25);
    EXPECT_EQ(ring->text(QAccessible::Name), "25%");

    QQuickItem* sparkline = window->findVisible("details-sparkline");
    ASSERT_NE(sparkline, nullptr);
    EXPECT_TRUE(QQmlProperty(sparkline, "Accessible.ignored", qmlContext(sparkline)).read().toBool());
}

TEST_F(DetailsPage, QueueRowsAndTheFileInsideAFolder) {
    open();
    auto folder = wireItem("Holiday", WI::transferring, 9000, 1000);
    folder.is_directory = true;
    folder.total_files = 12;
    folder.active_child = records::TransferActiveChild{std::string(200, 'n') + ".jpg", 3000, 1000};
    f.engine.pushDetail(wireDetail("t", {folder, wireItem("b.txt", WI::waiting, 10), wireItem("c.txt", WI::waiting, 10)}, 150));
    settle();
    EXPECT_EQ(window->findAll("details-item-name").size(), 3);
    QQuickItem* note = window->findVisible("details-omitted-items");
    ASSERT_NE(note, nullptr);
    QQuickItem* line = window->findVisible("details-active-child-line");
    ASSERT_NE(line, nullptr);
    // The words stay whole; only the name is cut in its middle.
    const QString shown = line->property("text").toString().remove(QChar(0x200B));
    const QString words = qstr(texts.l10n().transferDetailsSendingChild(std::string(1, '\0')));
    const QString before = words.left(words.indexOf(QChar(0)));
    EXPECT_TRUE(shown.startsWith(before)) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(".jpg")) << shown.toStdString();
}

// Without a peer code in the record, the card shows the code of the matching device's proven
// identity; a paired device listed under its connection id has a code of its own id that
// belongs to no identity.
TEST_F(DetailsPage, ThePeerCardShowsTheCodeOfTheProvenIdentity) {
    const std::string identity = "51b0" + std::string(60, 'e');
    f.engine.task("t").peer_id = identity.substr(0, 32);
    records::DashboardDevice paired;
    paired.device_id = "fallback-0489" + std::string(28, 'd');
    paired.display_name = "Studio";
    paired.platform = "Linux";
    paired.reachable = true;
    paired.verified = true;
    paired.verified_identity = identity;
    f.engine.dashboard.devices = {paired};
    open();
    f.engine.pushDetail(wireDetail("t", {wireItem("a.jpg", WI::transferring, 100, 10)}));
    settle();
    QQuickItem* code = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (code = window->findVisible("details-peer-code")) != nullptr; }));
    EXPECT_EQ(code->property("text").toString(), "51B0");
}

// The values of the progress bars the window's accessible tree lists.
QList<int> listedProgress(QQuickWindow* window) {
    QList<int> out;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* a, int depth) {
        if (!a || depth > 80) return;
        if (a->role() == QAccessible::ProgressBar && a->valueInterface() && !a->state().invisible)
            out << a->valueInterface()->currentValue().toInt();
        for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return out;
}

void expectAllReachable(QQuickItem* root, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_NE(root, nullptr);
    const auto shown = pelvane::ui::testing::shownTexts(root);
    const auto missing = pelvane::ui::testing::unreachableTexts(root);
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " of " << shown.size() << " texts unreachable:\n"
                                   << pelvane::ui::testing::describe(missing).toStdString();
}

// Every text the page shows reaches assistive technology with a role: the running page (the
// items pill, the peer card with its address and code, speed, peak, size and time, the rows'
// sizes and states, the file inside a folder, the omitted-items note), the failed page and the
// completion sheet. The ring and the bars are listed with their values.
TEST_F(DetailsPage, EveryShownTextReachesAssistiveTechnology) {
    open();
    auto folder = wireItem("Holiday", WI::transferring, 9000, 1000);
    folder.is_directory = true;
    folder.total_files = 12;
    folder.active_child = records::TransferActiveChild{std::string(200, 'n') + ".jpg", 3000, 1000};
    auto d = wireDetail("t", {wireItem("a.jpg", WI::completed, 100, 100), folder, wireItem("c.txt", WI::waiting, 900)}, 150);
    d.peer_address = "10.0.0.9";
    d.peer_code = "AB12";
    d.peak_bytes_per_second = 2000;
    f.engine.pushDetail(d);
    settle(20);
    ASSERT_NE(window->findVisible("details-omitted-items"), nullptr);
    ASSERT_NE(window->findVisible("details-active-child"), nullptr);
    expectAllReachable(window->page(), "running");
    const QList<int> bars = listedProgress(window->window());
    EXPECT_EQ(bars.count(25), 2) << "the ring and the overall bar";  // 2,500 of 10,000
    EXPECT_TRUE(bars.contains(11)) << "the folder's row";           // 1,000 of 9,000

    update([](records::TransferTask& t) {
        t.status = WS::failed;
        t.error_code = "transfer.something_new";
    });
    ASSERT_TRUE(spinUntil([&] { return window->findVisible("details-failure-card") != nullptr; }));
    expectAllReachable(window->page(), "failed");
}

TEST_F(DetailsPage, EveryTextOfTheSheetReachesAssistiveTechnology) {
    f.engine.task("t").direction = records::TransferDirection::receive;
    open();
    threeItems();
    complete();
    settle(20);
    // The sheet lays its texts out over a few frames as it opens: wait until they have all come.
    qsizetype last = -1;
    ASSERT_TRUE(spinUntil([&] {
        QQuickItem* sheet = window->findVisible("transfer-completed-sheet-t");
        const qsizetype now = sheet ? pelvane::ui::testing::shownTexts(sheet).size() : 0;
        const bool settled = now > 0 && now == last;
        last = now;
        return settled;
    }));
    expectAllReachable(window->findVisible("transfer-completed-sheet-t"), "sheet");
}

struct SheetCase {
    const char* name;
    std::function<void(PageWindow&)> act;
    int depth;  // 2: the page stays, 1: it closed
};

TEST_F(DetailsPage, SheetIsADialogWithTheFocusOnDone) {
    open();
    threeItems();
    complete();
    QQuickItem* sheet = window->findVisible("transfer-completed-sheet-t");
    EXPECT_LE(sheet->width(), 480);
    ASSERT_TRUE(spinUntil([&] { return window->focusName() == "completed-sheet-finish"; })) << window->focusName().toStdString();
    // Sent: no reveal.
    EXPECT_EQ(window->findVisible("completed-sheet-reveal"), nullptr);
    // The popup's item reads as a dialog, named by its title once assistive technology listens.
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(sheet);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(sheet->parent()->property("title").toString(), qstr(texts.l10n().transferCompletedTitle()));
}

TEST_F(DetailsPage, SheetAnswersDecideWhetherThePageStays) {
    const SheetCase cases[] = {
        {"escape", [](PageWindow& w) { w.key(Qt::Key_Escape); }, 2},
        {"click outside",
         [](PageWindow& w) {
             QTest::mouseClick(w.window(), Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
             settle();
         },
         2},
        {"view all", [](PageWindow& w) { w.click(w.findVisible("completed-sheet-view-all")); }, 2},
        {"done", [](PageWindow& w) { w.click(w.findVisible("completed-sheet-finish")); }, 1},
        {"close button", [](PageWindow& w) { w.click(w.findVisible("completed-sheet-close")); }, 1},
    };
    for (const SheetCase& c : cases) {
        SCOPED_TRACE(c.name);
        PageSession p;
        p.open();
        auto d = wireDetail("t", {wireItem("a", WI::completed, 1, 1), wireItem("b", WI::completed, 1, 1),
                                  wireItem("c", WI::completed, 1, 1), wireItem("d", WI::completed, 1, 1)});
        p.f.engine.pushDetail(d);
        p.complete();
        ASSERT_TRUE(spinUntil([&] { return p.window->focusName() == "completed-sheet-finish"; }));
        c.act(*p.window);
        ASSERT_TRUE(spinUntil([&] { return p.window->findVisible("transfer-completed-sheet-t") == nullptr; }));
        EXPECT_TRUE(spinUntil([&] { return p.window->depth() == c.depth; })) << p.window->depth();
        // The sheet does not come back.
        p.update([](records::TransferTask& t) { t.elapsed_ms += 1; });
        settle(20);
        EXPECT_EQ(p.window->findVisible("transfer-completed-sheet-t"), nullptr);
    }
}

// A transfer's completion sheet is shown with its own page only: not over the page of the next
// transfer, whether it was on screen when that page opened or came while it was covered.
TEST_F(DetailsPage, TheCompletionSheetStaysWithItsPage) {
    f.engine.task("u") = wireTask("u", WS::transferring, 10'000, 100, 1'000);
    open();
    ASSERT_NE(window->open("u"), nullptr);
    ASSERT_EQ(window->depth(), 3);
    // "t" completes under the page of "u".
    update([](records::TransferTask& t) {
        t.status = WS::completed;
        t.transferred_bytes = t.total_bytes;
        t.average_bytes_per_second = 2500;
    });
    f.engine.detailStreams.front()->close();
    settle(30);
    EXPECT_EQ(window->findVisible("transfer-completed-sheet-t"), nullptr);
    // Back on its page, it shows.
    window->key(Qt::Key_Escape);
    ASSERT_EQ(window->depth(), 2);
    ASSERT_TRUE(spinUntil([&] { return window->findVisible("transfer-completed-sheet-t") != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return window->focusName() == "completed-sheet-finish"; })) << window->focusName().toStdString();

    // The next transfer's page opens over it: the sheet goes aside with its page, and the keys
    // reach the page on top.
    ASSERT_NE(window->open("u"), nullptr);
    ASSERT_TRUE(spinUntil([&] { return window->findVisible("transfer-completed-sheet-t") == nullptr; }));
    EXPECT_NE(window->focusName(), "completed-sheet-finish");
    window->key(Qt::Key_Escape);
    ASSERT_EQ(window->depth(), 2);
    ASSERT_TRUE(spinUntil([&] { return window->findVisible("transfer-completed-sheet-t") != nullptr; }));
    // Still unanswered: Done answers it and closes its page.
    ASSERT_TRUE(spinUntil([&] { return window->focusName() == "completed-sheet-finish"; })) << window->focusName().toStdString();
    window->click(window->findVisible("completed-sheet-finish"));
    EXPECT_TRUE(spinUntil([&] { return window->depth() == 1; })) << window->depth();
}

TEST_F(DetailsPage, ReceivedSheetRevealsAndClosesThePage) {
    f.engine.task("t").direction = records::TransferDirection::receive;
    open();
    complete();
    QQuickItem* reveal = window->findVisible("completed-sheet-reveal");
    ASSERT_NE(reveal, nullptr);
    window->click(reveal);
    EXPECT_TRUE(spinUntil([&] { return window->depth() == 1; }));
    // No desktop gateway was given: the shell reveals.
    EXPECT_EQ(shell->reveals, QStringList({"t"}));
}

// The whole window with the page plugged in: a transfer card's details entry opens it once,
// and closing it tells the shell.
TEST_F(DetailsPage, TheWindowOpensThePageForItsDetailsEntry) {
    QTemporaryDir dir;
    qputenv("PELVANE_SUPPORT_DIR", dir.filePath("support").toLocal8Bit());
    qputenv("PELVANE_DOWNLOADS_DIR", dir.filePath("downloads").toLocal8Bit());
    qputenv("PELVANE_CACHE_DIR", dir.filePath("cache").toLocal8Bit());
    QDir().mkpath(dir.filePath("support"));
    pelvane::channels::Messenger messenger;
    pelvane::ui::testing::TestHost host(messenger, {false, {}});
    ScriptedEngine engine;
    engine.task("t") = wireTask("t", WS::transferring, 10'000, 2'500, 1'000);
    // The view goes before the root that holds what its bindings read.
    auto view = std::make_unique<QQuickView>();
    view->resize(1100, 760);
    auto root = std::make_unique<app::PelvaneApp>(*view, messenger, &engine, nullptr);
    root->load();
    attachDetailsPage(*view);
    ASSERT_NE(view->rootObject(), nullptr);
    ASSERT_NE(view->rootObject()->property("detailsPage").value<QObject*>(), nullptr);
    view->show();
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    ASSERT_TRUE(spinUntil([&] { return root->shell().controller()->hasSnapshot(); }));
    auto* stack = view->rootObject()->findChild<QObject*>("pageStack");
    ASSERT_NE(stack, nullptr);
    root->shell().openTransferDetails("t");
    root->shell().openTransferDetails("t");  // one page per transfer
    settle(20);
    EXPECT_EQ(stack->property("depth").toInt(), 2);
    EXPECT_EQ(root->shell().openDetailsId(), "t");
    auto* page = qobject_cast<QQuickItem*>(stack->property("currentItem").value<QObject*>());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), "transfer-details-t");
    auto* state = page->property("state").value<TransferDetailsState*>();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->hasTask());
    // Escape closes it also when the focus went elsewhere (a prompt that closed hands it back
    // to whatever held it before).
    auto* elsewhere = new QQuickItem(view->contentItem());
    elsewhere->forceActiveFocus();
    ASSERT_FALSE(page->hasActiveFocus());
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return stack->property("depth").toInt() == 1; }));
    EXPECT_TRUE(spinUntil([&] { return root->shell().openDetailsId().isEmpty(); }));
    view.reset();
    root.reset();
    settle();
}

// The prompt of an offer that arrives as the transfer on the page ends opens over the
// completion sheet, which finishes opening after it: the prompt keeps the keyboard all the
// same, and once answered gives it back to the sheet.
// The whole window with the page plugged in, over the scripted engine, showing the details of
// transfer "t" (arranged by the test before `open`).
struct WholeWindow {
    WholeWindow() {
        qputenv("PELVANE_SUPPORT_DIR", dir.filePath("support").toLocal8Bit());
        qputenv("PELVANE_DOWNLOADS_DIR", dir.filePath("downloads").toLocal8Bit());
        qputenv("PELVANE_CACHE_DIR", dir.filePath("cache").toLocal8Bit());
        QDir().mkpath(dir.filePath("support"));
    }
    ~WholeWindow() {
        view.reset();
        root.reset();
        settle();
    }
    void open(QSize size) {
        view = std::make_unique<QQuickView>();
        view->resize(size);
        root = std::make_unique<app::PelvaneApp>(*view, messenger, &engine, nullptr);
        root->load();
        attachDetailsPage(*view);
        view->show();
        view->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_TRUE(spinUntil([&] { return root->shell().controller()->hasSnapshot(); }));
        root->shell().openTransferDetails("t");
        settle(20);
    }
    QTemporaryDir dir;
    pelvane::channels::Messenger messenger;
    pelvane::ui::testing::TestHost host{messenger, {false, {}}};
    ScriptedEngine engine;
    std::unique_ptr<QQuickView> view;
    std::unique_ptr<app::PelvaneApp> root;
};

// Where `item` is not shown whole by a scrollable view around it ("" when it is).
QString outOfView(QQuickItem* item) {
    for (QQuickItem* view = item ? item->parentItem() : nullptr; view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable")) continue;
        auto* content = view->property("contentItem").value<QQuickItem*>();
        const QRectF box = item->mapRectToItem(content, item->boundingRect());
        const QRectF shown(view->property("contentX").toReal(), view->property("contentY").toReal(), view->width(),
                           view->height());
        if (!shown.contains(box))
            return QStringLiteral("%1 at y %2 (height %3) outside %4..%5 of %6")
                .arg(item->objectName())
                .arg(box.y())
                .arg(box.height())
                .arg(shown.top())
                .arg(shown.bottom())
                .arg(view->objectName());
    }
    return {};
}

// In a window too low for the page's summary, Tab reaches the failure's diagnostics button
// below the fold and every control it stops at is scrolled into view.
TEST_F(DetailsPage, TabScrollsEachFocusedControlIntoView) {
    WholeWindow w;
    auto& t = w.engine.task("t");
    t = wireTask("t", WS::failed, 10'000, 2'500);
    t.error_code = "something.new";
    w.open({1100, 380});
    ASSERT_FALSE(HasFatalFailure());
    QQuickItem* page = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        page = w.view->contentItem()->findChild<QQuickItem*>("transfer-details-t");
        return page && page->isVisible();
    }));
    // The pages under it are hidden once it has come in.
    QQuickItem* shellPage = w.view->contentItem()->findChild<QQuickItem*>("appShellPage");
    ASSERT_NE(shellPage, nullptr);
    ASSERT_TRUE(spinUntil([&] { return !shellPage->isVisible(); }));
    page->forceActiveFocus(Qt::OtherFocusReason);
    QStringList reached, failures;
    for (int i = 0; i < 20; ++i) {
        QTest::keyClick(w.view.get(), Qt::Key_Tab);
        settle(3);
        QQuickItem* focused = w.view->activeFocusItem();
        if (!focused) continue;
        reached << focused->objectName();
        const QString problem = outOfView(focused);
        if (!problem.isEmpty()) failures << problem;
    }
    EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
    EXPECT_TRUE(reached.contains("details-error-diagnostics-t")) << reached.join(' ').toStdString();
}

TEST_F(DetailsPage, APromptOverTheOpeningSheetTakesTheKeyboardAndGivesItBack) {
    WholeWindow w;
    w.engine.task("t") = wireTask("t", WS::transferring, 10'000, 2'500, 1'000);
    w.open({1100, 760});
    ASSERT_FALSE(HasFatalFailure());
    auto& engine = w.engine;
    auto& view = w.view;

    // The transfer completes and the next offer arrives together.
    auto& t = engine.task("t");
    t.status = WS::completed;
    t.transferred_bytes = t.total_bytes;
    t.elapsed_ms = 4000;
    records::IncomingOffer offer;
    offer.transfer_id = "incoming-2";
    offer.peer_name = "Bob";
    offer.peer_id = std::string(32, 'b');
    offer.item_count = 1;
    offer.primary_name = "two.bin";
    offer.total_bytes = 2000;
    engine.dashboard.pending_offers.push_back(offer);
    engine.closeDetails();
    engine.push();
    const auto popup = [&](const char* name) -> QObject* {
        return view->contentItem()->findChild<QObject*>(QString::fromLatin1(name));
    };
    const auto opened = [&](const char* name) { return popup(name) && popup(name)->property("opened").toBool(); };
    ASSERT_TRUE(spinUntil([&] { return opened("incoming-prompt-offer:incoming-2") && opened("transfer-completed-sheet-t"); }));
    settle(40);
    const auto inside = [&](const char* name) {
        auto* frame = popup(name)->property("contentItem").value<QQuickItem*>();
        for (QQuickItem* i = view->activeFocusItem(); i; i = i->parentItem())
            if (frame && i == frame->parentItem()) return true;
        return false;
    };
    EXPECT_TRUE(inside("incoming-prompt-offer:incoming-2"));
    // Tab moves inside the prompt, and Space answers it, not the sheet under it.
    QTest::keyClick(view.get(), Qt::Key_Tab);
    settle();
    ASSERT_NE(view->activeFocusItem(), nullptr);
    EXPECT_EQ(view->activeFocusItem()->objectName().toStdString(), "prompt-accept-incoming-2");
    QTest::keyClick(view.get(), Qt::Key_Tab);
    settle();
    ASSERT_NE(view->activeFocusItem(), nullptr);
    EXPECT_EQ(view->activeFocusItem()->objectName().toStdString(), "prompt-reject-incoming-2");
    QTest::keyClick(view.get(), Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !popup("incoming-prompt-offer:incoming-2"); }));
    EXPECT_TRUE(opened("transfer-completed-sheet-t"));
    ASSERT_TRUE(spinUntil([&] {
        return view->activeFocusItem() && view->activeFocusItem()->objectName() == QStringLiteral("completed-sheet-finish");
    }));
}

}  // namespace
}  // namespace pelvane::ui::details
