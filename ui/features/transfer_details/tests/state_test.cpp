// The page's state over the shell controller, fed with engine records through the real
// mapping: what redraws, the sample history, the detail subscriptions, the completion sheet's
// conditions one by one, the bar's commands and revealing.

#include "details_fixture.hpp"

#include <pelvane/app/presentation.hpp>

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace pelvane::ui::details {
namespace {

using namespace testing;
using app::qstr;
using WS = records::TransferTaskStatus;
using WI = records::TransferDetailItemStatus;

// One page's state over a controller over the scripted engine, with two running transfers.
struct PageUnderTest {
    // Both tasks are in the engine before anything starts, so a test can still edit
    // f.engine.task("t") ahead of start() and have the page open on that state. The 100 comes back
    // as transferredBytes and the 50 as the first speed sample.
    PageUnderTest() {
        f.engine.task("t") = wireTask("t", WS::transferring, 10'000, 100, 50);
        f.engine.task("other") = wireTask("other", WS::transferring, 10'000, 100, 50);
    }
    // The controller runs first and the state gets all its inputs before state.start(). Spies made
    // after this call miss the signals of opening, which is why the tests create theirs later.
    void start(const QString& id = "t") {
        f.start();
        state.setTransferId(id);
        state.setController(f.controller.get());
        state.setPresentation(texts.presentation.get());
        state.setMessages(&shell);
        state.setWidth(1000);
        state.start();
    }
    // Sets the task's fields, pushes the record and lets it arrive.
    void update(const std::string& id, const std::function<void(records::TransferTask&)>& change) {
        // The change is made in the engine's own record, so it stays for later updates: adding 100
        // bytes five times adds up to 500.
        change(f.engine.task(id));
        f.engine.push();
        settle();
    }
    // The rate is written as well, and it falls to 0 when left out. A test that cares about live
    // rates has to pass one with each status.
    void setStatus(WS status, std::uint64_t rate = 0) {
        update("t", [&](records::TransferTask& t) {
            t.status = status;
            t.bytes_per_second = rate;
        });
    }
    // Counts the sheets shown, answering each with `answer`.
    void countSheets(QVariant answer = QVariant()) {
        // The answer goes back from inside the signal, so the sheet is already closed again when
        // settle() returns. An invalid QVariant, the default, leaves the page open. Connect this
        // before the transfer completes, or the sheet goes uncounted.
        QObject::connect(&state, &TransferDetailsState::completionSheetRequested, &state, [this, answer] {
            ++sheets;
            state.completionSheetClosed(answer);
        });
    }

    // The order matters: members are destroyed from the last to the first, so the state goes
    // before the shell, the controller and the texts whose pointers it was given.
    Texts texts;
    ControllerFixture f;
    ShellStub shell{nullptr};
    TransferDetailsState state;
    int sheets = 0;
};

// Inheriting the page lets a test use f and state directly, while tests that loop over cases build
// a separate PageUnderTest for each one.
class DetailsState : public ::testing::Test, public PageUnderTest {};

TEST_F(DetailsState, AnotherTransfersChangeRedrawsNothing) {
    start();
    QSignalSpy task(&state, &TransferDetailsState::taskChanged);
    QSignalSpy samples(&state, &TransferDetailsState::speedSamplesChanged);
    QSignalSpy progress(&state, &TransferDetailsState::progressChanged);
    QSignalSpy header(&state, &TransferDetailsState::headerChanged);
    QSignalSpy actions(&state, &TransferDetailsState::actionsChanged);
    for (int i = 0; i < 5; ++i)
        update("other", [&](records::TransferTask& t) {
            t.transferred_bytes += 100;
            t.bytes_per_second += 7;
        });
    // This transfer's own fields outside the ten: still nothing.
    update("t", [](records::TransferTask& t) { t.peer_name = "Renamed"; });
    EXPECT_EQ(task.count(), 0);
    EXPECT_EQ(samples.count(), 0);
    EXPECT_EQ(progress.count(), 0);
    EXPECT_EQ(header.count(), 0);
    EXPECT_EQ(actions.count(), 0);
    // Five notifications about the other transfer and one about the peer name added no sample;
    // there is still only the one from opening.
    EXPECT_EQ(state.speedSamples().values, QList<qint64>({50}));

    // The rate stays at 50, so the new sample equals the one before it. A change to this
    // transfer's bytes is enough to record one, hence {50, 50}.
    update("t", [](records::TransferTask& t) { t.transferred_bytes = 500; });
    EXPECT_EQ(task.count(), 1);
    EXPECT_EQ(samples.count(), 1);
    EXPECT_EQ(progress.count(), 1);
    EXPECT_EQ(state.speedSamples().values, QList<qint64>({50, 50}));
}

TEST_F(DetailsState, SamplesKeepTheLastFortyAndFollowTheStatus) {
    start();
    // The page starts with the live rate it was opened on.
    ASSERT_EQ(state.speedSamples().values, QList<qint64>({50}));
    // This copy is kept to show that the state hands out a new list for new samples: at the end it
    // must still hold only the 50.
    const SpeedSamples first = state.speedSamples();
    // With the opening 50 these make 42 samples. The limit of 40 drops the two oldest, the 50 and
    // the 1000 of i = 1, which leaves 2000 to 41000.
    for (int i = 1; i <= 41; ++i)
        update("t", [&](records::TransferTask& t) {
            t.bytes_per_second = std::uint64_t(i) * 1000;
            t.transferred_bytes += 1;
        });
    QList<qint64> expected;
    for (int i = 2; i <= 41; ++i) expected << qint64(i) * 1000;
    EXPECT_EQ(state.speedSamples().values, expected);
    EXPECT_FALSE(state.speedSamples().sameList(first));  // replaced, never changed in place
    EXPECT_EQ(first.values, QList<qint64>({50}));
    EXPECT_EQ(state.peakBytesPerSecond(), 41000);

    // A live rate of 0 is a sample too.
    update("t", [](records::TransferTask& t) {
        t.bytes_per_second = 0;
        t.transferred_bytes += 1;
    });
    EXPECT_EQ(state.speedSamples().values.back(), 0);

    // Paused and retrying keep the history; preparing empties it.
    setStatus(WS::paused);
    // The list was already full, so a count of 40 tells that it was not emptied, not whether
    // another sample came in.
    EXPECT_EQ(state.speedSamples().count(), 40);
    setStatus(WS::retrying);
    EXPECT_EQ(state.speedSamples().count(), 40);
    setStatus(WS::preparing);
    EXPECT_EQ(state.speedSamples().count(), 0);
    // Created only now, so that the emptying by the preparing status is not counted.
    QSignalSpy samples(&state, &TransferDetailsState::speedSamplesChanged);
    setStatus(WS::awaitingAcceptance);  // already empty: no new list
    EXPECT_EQ(samples.count(), 0);
}

TEST_F(DetailsState, OpenedOnAFinishedTransferNeverShowsTheSheet) {
    // Set before start(), so the page never sees this transfer running. Every other condition for
    // the sheet is met below, with all items done and the stream closed, which leaves
    // sawActiveStatus() as what holds it back.
    f.engine.task("t").status = WS::completed;
    start();
    countSheets();
    EXPECT_FALSE(state.sawActiveStatus());
    EXPECT_TRUE(state.speedSamples().values.isEmpty());
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::completed, 1, 1)}));
    f.engine.closeDetails();
    settle();
    update("t", [](records::TransferTask& t) { t.elapsed_ms = 5; });
    EXPECT_EQ(sheets, 0);
    EXPECT_FALSE(state.completionSheetScheduled());
}

TEST_F(DetailsState, SheetWaitsForEveryItemReportedDoneThenShowsOnce) {
    start();
    countSheets();
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::completed, 1, 1), wireItem("b", WI::transferring, 9, 1)}));
    setStatus(WS::completed);
    EXPECT_EQ(sheets, 0);  // one item not reported done yet
    EXPECT_FALSE(state.completionSheetScheduled());
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::completed, 1, 1), wireItem("b", WI::completed, 9, 9)}));
    // A detail record takes effect during pushDetail(), without settle(). That makes the moment
    // between scheduling and showing visible to the test.
    EXPECT_TRUE(state.completionSheetScheduled());
    EXPECT_EQ(sheets, 0);  // after the frame, not at once
    settle();
    EXPECT_EQ(sheets, 1);
    // Later records and notifications do not show it again.
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::completed, 1, 1), wireItem("b", WI::completed, 9, 9)}));
    // The repeated record, this notification and the end of the stream each meet the sheet's
    // conditions again, and the count must stay at 1.
    update("t", [](records::TransferTask& t) { t.elapsed_ms = 9; });
    f.engine.closeDetails();
    settle();
    EXPECT_EQ(sheets, 1);
}

TEST_F(DetailsState, SheetConditionsOneByOne) {
    struct Case {
        const char* name;
        // Runs while the transfer is still under way; the loop completes it afterwards. The sheet
        // therefore depends on what the detail stream had reported by then.
        std::function<void(PageUnderTest&)> arrange;
        int sheets;
    };
    // A stream that ended, even by failing, lets the sheet through without any record, since no
    // more can come. While it is open, a record with at least one item is needed, so an empty list
    // does not count as all done.
    const Case cases[] = {
        {"stream closed", [](PageUnderTest& s) { s.f.engine.closeDetails(); }, 1},
        {"stream failed", [](PageUnderTest& s) { s.f.engine.failDetails(); }, 1},
        {"every item done",
         [](PageUnderTest& s) { s.f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::completed, 1, 1)})); }, 1},
        {"no record, stream open", [](PageUnderTest&) {}, 0},
        {"record without items", [](PageUnderTest& s) { s.f.engine.pushDetail(wireDetail("t", {})); }, 0},
        {"text transfer",
         [](PageUnderTest& s) {
             // Not pushed here: the flag arrives together with the completed status. The closed
             // stream alone would give one sheet, so the 0 is due to the flag.
             s.f.engine.task("t").is_text = true;
             s.f.engine.closeDetails();
         },
         0},
        {"clipboard transfer",
         [](PageUnderTest& s) {
             s.f.engine.task("t").is_clipboard = true;
             s.f.engine.closeDetails();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine, controller and state for each case, so that a stream closed or a sheet
        // shown in one cannot decide the next.
        PageUnderTest s;
        s.start();
        s.countSheets();
        c.arrange(s);
        s.setStatus(WS::completed);
        settle();
        EXPECT_EQ(s.sheets, c.sheets);
        s.state.close();
    }
}

TEST_F(DetailsState, ClosedPageShowsNoSheet) {
    start();
    countSheets();
    f.engine.closeDetails();
    // Written directly instead of through setStatus(), which would settle and so let the sheet
    // appear before the page can be closed.
    f.engine.task("t").status = WS::completed;
    f.engine.push();  // delivered at once; the sheet waits for the end of the frame
    EXPECT_TRUE(state.completionSheetScheduled());
    state.close();  // before the frame ends
    settle();
    EXPECT_EQ(sheets, 0);
}

TEST_F(DetailsState, RetriedFailureResubscribesAndShowsTheSheetAgain) {
    start();
    countSheets(false);  // the user stays on the page
    EXPECT_EQ(state.subscriptions(), 1);
    f.engine.closeDetails();
    setStatus(WS::completed);
    settle();
    EXPECT_EQ(sheets, 1);

    // A run that fails, is retried and completes: a fresh stream and the sheet once more.
    setStatus(WS::failed);
    EXPECT_EQ(state.subscriptions(), 1);
    setStatus(WS::transferring, 10);
    EXPECT_EQ(state.subscriptions(), 2);
    EXPECT_FALSE(state.detailClosed());
    // The second stream is still open, so this record is what allows the second sheet.
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::completed, 1, 1)}));
    setStatus(WS::completed);
    settle();
    EXPECT_EQ(sheets, 2);

    // The old stream ending now changes nothing.
    f.engine.detailStreams[0]->close();
    settle();
    EXPECT_FALSE(state.detailClosed());
}

TEST_F(DetailsState, ClosedStreamResubscribesWhenTheTransferRunsAgain) {
    start();
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::transferring, 10, 5)}));
    // A failed stream counts as closed, just like one that ended normally.
    f.engine.failDetails();
    settle();
    EXPECT_TRUE(state.detailClosed());
    // The queue keeps the last record.
    ASSERT_TRUE(state.hasDetail());
    EXPECT_EQ(state.queueModel()->count(), 1);
    setStatus(WS::retrying);
    EXPECT_EQ(state.subscriptions(), 2);
    EXPECT_FALSE(state.detailClosed());
    // The new stream has sent nothing yet, so the queue goes on showing the item from the old one
    // instead of going blank.
    EXPECT_EQ(state.queueModel()->count(), 1);
    // A notification while the stream is open does not subscribe again.
    setStatus(WS::transferring, 3);
    EXPECT_EQ(state.subscriptions(), 2);
}

TEST_F(DetailsState, UnknownIdShowsNothingUntilItAppears) {
    start("later");
    EXPECT_FALSE(state.hasTask());
    EXPECT_EQ(state.subscriptions(), 1);  // subscribed all the same
    EXPECT_TRUE(state.actions().isEmpty());
    f.engine.task("later") = wireTask("later", WS::transferring, 100, 1, 9);
    f.engine.push();
    settle();
    ASSERT_TRUE(state.hasTask());
    // The first time the task is seen it is already transferring, and that is enough to count as
    // having been active.
    EXPECT_TRUE(state.sawActiveStatus());
    EXPECT_FALSE(state.actions().isEmpty());
}

TEST_F(DetailsState, VanishedTaskKeepsItsLastState) {
    start();
    // Relies on "t" being the first entry, as the constructor adds it before "other".
    f.engine.dashboard.transfers.erase(f.engine.dashboard.transfers.begin());
    QSignalSpy task(&state, &TransferDetailsState::taskChanged);
    f.engine.push();
    settle();
    EXPECT_EQ(task.count(), 0);
    ASSERT_TRUE(state.hasTask());
    EXPECT_EQ(state.task()->transferredBytes, 100);
}

TEST_F(DetailsState, PeakFollowsLiveRatesAndRecords) {
    start();
    EXPECT_EQ(state.peakBytesPerSecond(), 50);
    // No items, only the peak: the record's 700 beats the live 50. Of the live rates that follow,
    // 300 changes nothing and 900 becomes the new peak.
    auto d = wireDetail("t", {});
    d.peak_bytes_per_second = 700;
    f.engine.pushDetail(d);
    EXPECT_EQ(state.peakBytesPerSecond(), 700);
    setStatus(WS::transferring, 300);
    EXPECT_EQ(state.peakBytesPerSecond(), 700);
    setStatus(WS::transferring, 900);
    EXPECT_EQ(state.peakBytesPerSecond(), 900);
}

TEST_F(DetailsState, BarCommandsFollowTheBusyFlag) {
    start();
    // Held commands stay unfinished until release(), which keeps the controller busy for the
    // checks in between.
    f.engine.holdCommands = true;
    state.trigger(int(BarAction::pause));
    settle();
    ASSERT_EQ(f.engine.calls, std::vector<QString>({"control pause t"}));
    // While it runs, the commands are disabled and pressing them does nothing.
    ASSERT_TRUE(f.controller->busy());
    // Each button's enabled flag must equal whether it is minimize, the one action that needs no
    // command from the engine.
    for (const auto& row : state.actions())
        for (const auto& b : row) EXPECT_EQ(b.enabled, b.action == BarAction::minimize) << b.key.toStdString();
    state.trigger(int(BarAction::pause));
    QSignalSpy confirm(&state, &TransferDetailsState::confirmCancelRequested);
    state.trigger(int(BarAction::cancelTask));
    // While busy, cancelling does not even open the question.
    EXPECT_EQ(confirm.count(), 0);
    QSignalSpy close(&state, &TransferDetailsState::closeRequested);
    state.trigger(int(BarAction::minimize));
    EXPECT_EQ(close.count(), 1);
    // Holding is switched off before the release, so the cancel further down runs through. The
    // paused status is in place first, which is what turns the bar's first button into resume.
    f.engine.holdCommands = false;
    f.engine.task("t").status = WS::paused;
    f.engine.release();
    settle();
    // Still one call: the second press of pause was dropped, not queued for later.
    EXPECT_EQ(f.engine.calls.size(), 1u);
    ASSERT_FALSE(f.controller->busy());
    EXPECT_EQ(state.actions()[0][0].action, BarAction::resume);

    // Cancelling asks first; only the confirmation runs the command.
    state.trigger(int(BarAction::cancelTask));
    EXPECT_EQ(confirm.count(), 1);
    settle();
    EXPECT_EQ(f.engine.calls.size(), 1u);
    state.confirmCancel();
    settle();
    EXPECT_EQ(f.engine.calls.back(), "control cancel t");
    // A button the bar does not show does nothing.
    state.trigger(int(BarAction::retry));
    settle();
    EXPECT_EQ(f.engine.calls.back(), "control cancel t");
}

TEST_F(DetailsState, FailedLinkSendRetriesWithItsPolicy) {
    f.engine.task("t").status = WS::failed;
    f.engine.task("t").error_code = "manifest.links";
    f.engine.task("t").symlink_summary = records::SymlinkSummary{{"photos"}, {}, 0};
    start();
    state.trigger(int(BarAction::compressAndSend));
    // The first command has to finish before the next is triggered, because a busy bar ignores
    // presses.
    settle();
    state.trigger(int(BarAction::skipLinksAndSend));
    settle();
    EXPECT_EQ(f.engine.calls, std::vector<QString>({"retryLinks compress t", "retryLinks skip t"}));
}

TEST_F(DetailsState, RevealingAndItsFailure) {
    DesktopStub desktop;
    state.setDesktop(&desktop);
    f.engine.task("t").status = WS::completed;
    f.engine.task("t").direction = records::TransferDirection::receive;
    start();
    f.engine.revealAnswer = Outcome<QString>(QString("/downloads/Pelvane/photo.jpg"));
    state.trigger(int(BarAction::reveal));
    ASSERT_TRUE(spinUntil([&] { return !desktop.revealed.isEmpty(); }));
    EXPECT_EQ(desktop.revealed, QStringList({"/downloads/Pelvane/photo.jpg"}));

    // The engine has no path: the message, through the shell, also after the page has gone.
    f.engine.revealAnswer.reset();
    // The page is closed right after asking, before the answer is waited for. The message must
    // then come through the shell, and the desktop must keep its single entry from the first
    // reveal.
    state.revealCompletedFolder();
    state.close();
    ASSERT_TRUE(spinUntil([&] { return !shell.messages.isEmpty(); }));
    EXPECT_EQ(shell.messages, QStringList({qstr(texts.l10n().recordRevealUnavailable())}));
    EXPECT_EQ(desktop.revealed.size(), 1);
}

TEST_F(DetailsState, WithoutAGatewayTheShellReveals) {
    f.engine.task("t").status = WS::completed;
    start();
    // No desktop was set, so the shell is asked instead, and with the transfer's id, not a path.
    state.revealCompletedFolder();
    EXPECT_EQ(shell.reveals, QStringList({"t"}));
}

TEST_F(DetailsState, SheetAnswers) {
    struct Case {
        QVariant answer;
        int closes;
    };
    // Only a real bool true closes the page. The string "true" and the number 1 would both become
    // true through QVariant::toBool(), so the type has to be checked too.
    const Case cases[] = {{true, 1}, {false, 0}, {QVariant(), 0}, {QString("true"), 0}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toString().toStdString());
        PageUnderTest s;
        s.start();
        QSignalSpy close(&s.state, &TransferDetailsState::closeRequested);
        s.countSheets(c.answer);
        s.f.engine.closeDetails();
        s.setStatus(WS::completed);
        settle();
        EXPECT_EQ(s.sheets, 1);
        EXPECT_EQ(close.count(), c.closes);
        EXPECT_FALSE(s.state.completionSheetVisible());
        s.state.close();
    }
}

TEST_F(DetailsState, SheetWithNobodyToShowItCountsAsClosed) {
    // countSheets() is left out on purpose: nothing is connected to the request. The sheet must
    // not count as visible then, yet it stays marked as scheduled and its data stays readable.
    start();
    f.engine.closeDetails();
    setStatus(WS::completed);
    settle();
    EXPECT_TRUE(state.completionSheetScheduled());
    EXPECT_FALSE(state.completionSheetVisible());
    EXPECT_EQ(state.sheet().transferId, "t");
}

TEST_F(DetailsState, LayoutFollowsWidthAndItems) {
    f.engine.task("t").item_count = 3;
    start();
    // 840 is the first wide width, and only with enough items: at the same 840, the task's count
    // of 3 gives the wide layout and the record's 2 items do not.
    state.setWidth(839);
    EXPECT_FALSE(state.wide());
    state.setWidth(840);
    EXPECT_TRUE(state.wide());
    // The record's item count wins over the task's file count.
    f.engine.pushDetail(wireDetail("t", {wireItem("a", WI::transferring, 1), wireItem("b", WI::waiting, 1)}));
    EXPECT_FALSE(state.wide());
}

}  // namespace
}  // namespace pelvane::ui::details
