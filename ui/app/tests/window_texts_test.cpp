// The window offscreen: long texts, what assistive technology reaches, right-to-left and keyboard focus.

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
}  // namespace
}  // namespace pelvane::app::testing
