// What the page shows for a transfer and its detail record, as tables in English: the layout
// choice, the header, the progress and failure cards, the queue, the sheet, the action bar and
// the queue model's changes.

#include "details_fixture.hpp"

#include <pelvane/app/presentation.hpp>
#include <pelvane/ui/bridge/record_mapping.hpp>
#include <pelvane/ui/details/action_bar.hpp>
#include <pelvane/ui/details/figures.hpp>
#include <pelvane/ui/details/queue_model.hpp>

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace pelvane::ui::details {
namespace {

using namespace testing;
using app::qstr;
using WS = records::TransferTaskStatus;
using WI = records::TransferDetailItemStatus;

// Builds the UI snapshot through the same bridge mapping that the record goes through elsewhere in
// these tests. Tests describe a record in wire form with wireDetail and wireItem, and may then
// edit the mapped copy, which is how counts that contradict the item list get in.
TransferDetailSnapshot detailOf(const records::TransferDetailSnapshot& d) { return bridge::mapDetailSnapshot(d); }

// Each row applies one change to a copy of a task and compares the two. Eleven rows expect a
// difference, but two of them touch symlinkSummary, which leaves the ten fields of the name.
TEST(DetailsFigures, TenShownFieldsDecideARedraw) {
    const TransferTask base = mapped(wireTask("t", WS::transferring, 1000, 10, 5));
    struct Case {
        const char* name;
        std::function<void(TransferTask&)> change;
        // Expected result of sameShownFields. True marks a field whose change alone must not count
        // as a visible one, such as the peer name or the error message text.
        bool same;
    };
    // A row expecting a difference proves something only while its new value differs from the
    // base. The base is built with total 1000, transferred 10 and rate 5, hence 1001, 11 and 6
    // here.
    const Case cases[] = {
        {"status", [](TransferTask& t) { t.status = TransferTaskStatus::paused; }, false},
        {"transferred", [](TransferTask& t) { t.transferredBytes = 11; }, false},
        {"verified", [](TransferTask& t) { t.reportedBytes = 11; }, false},
        {"total", [](TransferTask& t) { t.totalBytes = 1001; }, false},
        {"live rate", [](TransferTask& t) { t.bytesPerSecond = 6; }, false},
        {"elapsed", [](TransferTask& t) { t.elapsedMs = 1; }, false},
        {"average", [](TransferTask& t) { t.averageBytesPerSecond = 1; }, false},
        {"skipped", [](TransferTask& t) { t.skippedCount = 1; }, false},
        {"failure code", [](TransferTask& t) { t.errorCode = "transport.timeout"; }, false},
        {"link summary", [](TransferTask& t) { t.symlinkSummary = SymlinkSummary{}; }, false},
        {"link summary packages", [](TransferTask& t) { t.symlinkSummary = SymlinkSummary{{"a"}, {}, 0}; }, false},
        {"peer name", [](TransferTask& t) { t.peerName = "Other"; }, true},
        {"path", [](TransferTask& t) { t.path = "/elsewhere"; }, true},
        {"error message", [](TransferTask& t) { t.errorMessage = "text"; }, true},
        {"file count", [](TransferTask& t) { t.itemCount = 9; }, true},
    };
    // A second starting point that already holds an empty link summary. With it the packages row
    // compares two present summaries, so the comparison has to look inside the summary and not
    // just at whether there is one.
    TransferTask with_summary = base;
    with_summary.symlinkSummary = SymlinkSummary{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting point is picked by the row's name, so the two strings must stay equal. If
        // the row were renamed it would start from base, and would still pass while repeating the
        // plain link summary row.
        TransferTask changed = std::string(c.name) == "link summary packages" ? with_summary : base;
        const TransferTask before = changed;
        c.change(changed);
        EXPECT_EQ(sameShownFields(before, changed), c.same);
    }
}

// Both conditions are needed: 839 with three items stays narrow, and so does 2000 with two. Width
// 840 itself already counts as wide enough.
TEST(DetailsFigures, WideLayoutNeeds840AndMoreThanTwoItems) {
    struct Case {
        qreal width;
        qint64 detailItems;  // 0: no record
        qint64 taskFiles;
        bool wide;
    };
    // The record's count wins over the task's when there is a record: a record of 2 keeps 840
    // narrow although the task says 9. Without a record the task's own count decides, so 3 gives
    // wide and 2 gives narrow.
    const Case cases[] = {
        {839, 3, 3, false}, {840, 3, 3, true}, {840, 2, 9, false}, {2000, 2, 2, false},
        {840, 0, 3, true},  {840, 0, 2, false}, {1200, 1, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " " << c.detailItems << " " << c.taskFiles);
        TransferTask task = mapped(wireTask("t", WS::transferring));
        task.itemCount = c.taskFiles;
        std::optional<TransferDetailSnapshot> detail;
        // The optional stays empty for 0, so layoutItemCount sees no record at all, not a record
        // with zero items.
        if (c.detailItems) {
            detail.emplace();
            detail->itemCount = c.detailItems;
        }
        EXPECT_EQ(useWideLayout(c.width, layoutItemCount(task, detail)), c.wide);
    }
}

// The table fixes icon, tone, tint and title for each status, first without a record. The pill
// needs item counts, so it is checked separately at the end with a record of two items.
TEST(DetailsFigures, HeaderByStatus) {
    Texts t;
    const auto& l = t.l10n();
    struct Case {
        WS status;
        const char* code;
        bool summary;
        const char* icon;
        Tone tone;
        qreal alpha;
        QString title;
        // Whether the title is drawn in the tone's colour. Among these rows it is true just for
        // the plain failure; the failure with a link summary turns to the warning tone and keeps a
        // normal title.
        bool titleInTone;
        bool dot;
    };
    // Two statuses appear twice because the status alone does not settle the header. For retrying,
    // the waiting code changes the title and nothing else; for failed, a link summary changes
    // icon, tone, tint and title colour but leaves the title text.
    const Case cases[] = {
        {WS::awaitingAcceptance, nullptr, false, "swap_vert", Tone::brand, 0.10, qstr(l.taskAwaitingAcceptance()), false, true},
        {WS::preparing, nullptr, false, "swap_vert", Tone::brand, 0.10, qstr(l.taskPreparing()), false, true},
        {WS::transferring, nullptr, false, "swap_vert", Tone::brand, 0.10, qstr(l.transferDetailsTransferring()), false, true},
        {WS::retrying, nullptr, false, "swap_vert", Tone::warning, 0.12, qstr(l.taskRetrying()), false, true},
        {WS::retrying, "transfer.waiting_for_receiver", false, "swap_vert", Tone::warning, 0.12,
         qstr(l.taskWaitingForReceiver()), false, true},
        {WS::paused, nullptr, false, "pause", Tone::warning, 0.12, qstr(l.taskPaused()), false, true},
        {WS::completed, nullptr, false, "check", Tone::success, 0.10, qstr(l.taskCompleted()), false, false},
        {WS::cancelled, nullptr, false, "close", Tone::textSecondary, 0.10, qstr(l.taskCancelled()), false, false},
        {WS::failed, "transport.timeout", false, "close", Tone::error, 0.10, qstr(l.transferDetailsFailed()), true, false},
        {WS::failed, "manifest.nothing_to_send", true, "warning", Tone::warning, 0.12, qstr(l.transferDetailsFailed()), false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        auto w = wireTask("t", c.status);
        // Code and summary go onto the wire task before mapping, so the rows also depend on the
        // bridge carrying both across.
        if (c.code) w.error_code = c.code;
        if (c.summary) w.symlink_summary = records::SymlinkSummary{{"photos"}, {}, 0};
        const HeaderFigures h = headerFigures(l, mapped(w), std::nullopt);
        EXPECT_EQ(h.icon, c.icon);
        EXPECT_EQ(h.tone, c.tone);
        EXPECT_DOUBLE_EQ(h.tintAlpha, c.alpha);
        // Taken from the status instead of a table column: cancelled is the one row that expects
        // the subtle badge.
        EXPECT_EQ(h.subtleBadge, c.status == WS::cancelled);
        EXPECT_EQ(h.title, c.title);
        EXPECT_EQ(h.titleInTone, c.titleInTone);
        EXPECT_EQ(h.showDot, c.dot);
        // Six rows show a dot, but the success colour belongs to transferring alone. Paused and
        // retrying show a dot without it.
        EXPECT_EQ(h.dotSuccess, c.status == WS::transferring);
        EXPECT_TRUE(h.pill.isEmpty());
    }
    // The pill counts done items; finished transfers say so.
    auto d = detailOf(wireDetail("t", {wireItem("a", WI::completed, 1), wireItem("b", WI::waiting, 1)}));
    // One completed item of two gives 1 and 2. The failed transfer below uses the same numbers
    // with the other wording, so the status picks the sentence and the record supplies the counts.
    EXPECT_EQ(headerFigures(l, mapped(wireTask("t", WS::transferring)), d).pill, qstr(l.transferDetailsItemProgress(1, 2)));
    EXPECT_EQ(headerFigures(l, mapped(wireTask("t", WS::failed)), d).pill, qstr(l.transferDetailsItemProgressCompleted(1, 2)));
}

// The last argument of progressFigures is the peak rate to show. One variable p is reused for each
// situation, so every group of checks refers to the call just above it.
TEST(DetailsFigures, ProgressCard) {
    Texts t;
    const auto& l = t.l10n();
    const auto& f = t.formats();
    // Expected sizes go through the same formatter as the code under test. The checks therefore
    // settle which byte count is shown, and do not depend on how a number is written.
    auto bytes = [&](qint64 n) { return app::transferBytes(f, n); };

    // Preparing with no total yet: 0 %, no bar value, no rate, no time, no sparkline.
    auto p = progressFigures(l, f, mapped(wireTask("t", WS::preparing, 0)), 0);
    // A total of 0 leaves nothing to divide by, so the bar has no definite value while the ring
    // still reads 0%. Missing figures appear as two dashes, in the peak text as well.
    EXPECT_FALSE(p.determinate);
    EXPECT_EQ(p.ringLabel, "0%");
    EXPECT_FALSE(p.hasRate);
    EXPECT_EQ(p.rateNumber, "--");
    EXPECT_EQ(p.timeFigure, "--");
    EXPECT_FALSE(p.timeInAccent);
    EXPECT_FALSE(p.showSparkline);
    EXPECT_EQ(p.peakText, qstr(l.transferDetailsPeakRate("--")));

    // Transferring: live rate, time left, transferred of total.
    p = progressFigures(l, f, mapped(wireTask("t", WS::transferring, 10'000'000, 2'500'000, 1'000'000)), 3'000'000);
    EXPECT_TRUE(p.determinate);
    EXPECT_EQ(p.ringLabel, "25%");
    EXPECT_EQ(p.rateLabel, qstr(l.transferDetailsLiveSpeed()));
    // splitRate returns number and unit as a pair. Comparing them as one list checks both, and
    // that they land in the right fields.
    EXPECT_EQ(QStringList({p.rateNumber, p.rateUnit}), QStringList({app::splitRate(f, 1'000'000).first, app::splitRate(f, 1'000'000).second}));
    EXPECT_EQ(p.sizeFigure, bytes(2'500'000) + " / " + bytes(10'000'000));
    // 10,000,000 minus 2,500,000 leaves 7,500,000 bytes; at 1,000,000 bytes per second that takes
    // 7.5 seconds, hence 7500 milliseconds.
    EXPECT_EQ(p.timeFigure, qstr(l.transferDetailsEtaApprox(app::friendlyDuration(l, 7500).toStdString())));
    EXPECT_TRUE(p.timeInAccent);
    EXPECT_TRUE(p.showSparkline);
    EXPECT_EQ(p.peakText, qstr(l.transferDetailsPeakRate(app::transferRate(f, 3'000'000).toStdString())));

    // More transferred than the total: the total, and no time left.
    p = progressFigures(l, f, mapped(wireTask("t", WS::transferring, 1000, 1500, 10)), 10);
    // The 1500 transferred bytes are capped at the total of 1000, which also holds the ring at
    // 100%. With nothing left there is no time to estimate, although a rate of 10 is present.
    EXPECT_EQ(p.sizeFigure, bytes(1000) + " / " + bytes(1000));
    EXPECT_EQ(p.ringLabel, "100%");
    EXPECT_EQ(p.timeFigure, "--");

    // Paused: no live rate.
    p = progressFigures(l, f, mapped(wireTask("t", WS::paused, 1000, 500, 10)), 10);
    // The task still carries a rate of 10. The paused status must suppress it, so a leftover value
    // from before the pause is not shown as live speed.
    EXPECT_FALSE(p.hasRate);
    EXPECT_EQ(p.accent, Tone::warning);

    // Completed with nothing to send: 100 %.
    auto done = wireTask("t", WS::completed, 0);
    p = progressFigures(l, f, mapped(done), 0);
    // 0 of 0 bytes has no ratio of its own, so the status decides: completed reads 100%, while the
    // preparing task above with the same total reads 0%.
    EXPECT_EQ(p.ringLabel, "100%");
    EXPECT_DOUBLE_EQ(p.progress, 1.0);

    // Completed, every item skipped: "skipped" as the time and no rate.
    done = wireTask("t", WS::completed, 2000, 2000);
    done.skipped_count = 1;
    // A duration is given on purpose: the word for skipped has to win over four seconds that could
    // have been shown.
    done.elapsed_ms = 4000;
    p = progressFigures(l, f, mapped(done), 0);
    EXPECT_EQ(p.rateLabel, qstr(l.transferDetailsAvgSpeed()));
    EXPECT_FALSE(p.hasRate);
    EXPECT_EQ(p.timeLabel, qstr(l.transferDetailsTotalTime()));
    EXPECT_EQ(p.timeFigure, qstr(l.transferCompletedSkipped()));
    EXPECT_EQ(p.sizeLabel, qstr(l.transferDetailsTotalSize()));
    EXPECT_EQ(p.sizeFigure, bytes(2000));

    // Completed normally: the average and the duration.
    done.skipped_count = 0;
    // 2000 bytes in 4000 milliseconds average 500 per second. The task is the skipped one with its
    // skip count cleared, so that count alone switches the time figure from the word to the
    // duration.
    done.average_bytes_per_second = 500;
    p = progressFigures(l, f, mapped(done), 0);
    EXPECT_TRUE(p.hasRate);
    EXPECT_EQ(p.timeFigure, app::friendlyDuration(l, 4000));

    // The card's peak takes the largest of the page's, the record's and the live rate.
    auto d = detailOf(wireDetail("t", {}));
    // The three sources are given distinct values so that the winner is recognisable: 50 from the
    // page, 70 from the record, then a live rate of 90 or 10. The results are 90, 70 and, without
    // a record, 50.
    d.peakBytesPerSecond = 70;
    EXPECT_EQ(cardPeakRate(50, d, mapped(wireTask("t", WS::transferring, 1, 0, 90))), 90);
    EXPECT_EQ(cardPeakRate(50, d, mapped(wireTask("t", WS::transferring, 1, 0, 10))), 70);
    EXPECT_EQ(cardPeakRate(50, std::nullopt, mapped(wireTask("t", WS::transferring, 1, 0, 10))), 50);
}

// Direction, error code and link summary together decide what the failure card offers. The hint is
// empty where neither the retry sentence nor the receive sentence applies, as after a refusal by
// the peer.
TEST(DetailsFigures, FailureCard) {
    Texts t;
    const auto& l = t.l10n();
    const auto& f = t.formats();
    struct Case {
        const char* name;
        records::TransferDirection direction;
        const char* code;
        bool summary;
        QString hint;
        // Among these rows diagnostics appear just for a send with an unknown code. A receive with
        // the same code has none on the card; its diagnostics button comes from the action bar, as
        // FailedActions checks.
        bool diagnostics;
    };
    const Case cases[] = {
        {"retryable send, unknown code", records::TransferDirection::send, "engine.new_thing", false, qstr(l.transferDetailsRetryHint()), true},
        {"retryable send, known code", records::TransferDirection::send, "transport.timeout", false, qstr(l.transferDetailsRetryHint()), false},
        {"peer refused", records::TransferDirection::send, "transfer.offer_rejected", false, QString(), false},
        {"source changed", records::TransferDirection::send, "file.source_changed", false, QString(), false},
        {"stopped on links", records::TransferDirection::send, "manifest.links", true, QString(), false},
        {"receive", records::TransferDirection::receive, "engine.new_thing", false, qstr(l.transferDetailsReceiveFailedHint()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = wireTask("t", WS::failed, 4096, 1024);
        w.direction = c.direction;
        w.error_code = c.code;
        if (c.summary) w.symlink_summary = records::SymlinkSummary{{"photos"}, {"link"}, 2};
        const FailureFigures ff = failureFigures(l, f, mapped(w), std::nullopt);
        // A link summary alone turns the card from an error into a warning, whatever the code
        // says.
        EXPECT_EQ(ff.warning, c.summary);
        EXPECT_EQ(ff.failureText, app::taskFailureMessage(l, c.code));
        EXPECT_EQ(ff.hint, c.hint);
        EXPECT_EQ(ff.showDiagnostics, c.diagnostics);
        // The third wireTask argument, 4096, must come out as the whole and the fourth, 1024, as
        // the part already saved.
        EXPECT_EQ(ff.verifiedText, qstr(l.transferDetailsVerifiedSaved(app::transferBytes(f, 1024).toStdString(),
                                                                         app::transferBytes(f, 4096).toStdString())));
        if (c.summary) {
            // Packages, loose links and the omitted count each take a line of their own, in this
            // order. The 2 stands for links that were counted but not listed by name.
            EXPECT_EQ(ff.symlinkText, qstr(l.symlinkPackagesTitle()) + ": photos\n" + qstr(l.symlinkLooseLinksTitle()) +
                                          ": link\n" + qstr(l.symlinkOmittedCount(2)));
        }
    }
    // With a record: the saved items; without a total and a record: nothing.
    auto d = detailOf(wireDetail("t", {wireItem("a", WI::completed, 1), wireItem("b", WI::waiting, 1)}));
    // One of the two items is completed, so the sentence gains an item count of 1. Without a
    // record, as in the table above, the sentence has bytes alone.
    EXPECT_EQ(failureFigures(l, f, mapped(wireTask("t", WS::failed, 4096, 1024)), d).verifiedText,
              qstr(l.transferDetailsVerifiedSavedWithItems(app::transferBytes(f, 1024).toStdString(),
                                                           app::transferBytes(f, 4096).toStdString(), 1)));
    EXPECT_TRUE(failureFigures(l, f, mapped(wireTask("t", WS::failed, 0)), std::nullopt).verifiedText.isEmpty());
}

TEST(DetailsFigures, QueueHeaderAndBody) {
    Texts t;
    const auto& l = t.l10n();
    // An empty list while transferring: no list, no placeholder; paused or retrying: resume.
    auto empty = detailOf(wireDetail("t", {}));
    // When there is no item to list, the status chooses the body. An empty record and no record
    // both occur here: paused is checked with the first, and retrying with the second.
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::transferring)), empty).body, QueueBody::nothing);
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::paused)), empty).body, QueueBody::resumePlaceholder);
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::retrying)), std::nullopt).placeholder,
              qstr(l.transferDetailsResumeForQueue()));
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::preparing)), std::nullopt).body, QueueBody::preparingPlaceholder);
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::awaitingAcceptance)), std::nullopt).placeholder,
              qstr(l.transferDetailsPreparingQueue()));
    // Without a record there are no items to count, so the pill stays empty even for a completed
    // transfer.
    EXPECT_TRUE(queueFigures(l, mapped(wireTask("t", WS::completed)), std::nullopt).pill.isEmpty());

    // Omitted items add one note; none add none.
    auto listed = detailOf(wireDetail("t", {wireItem("a", WI::transferring, 10, 5), wireItem("b", WI::waiting, 10)}, 150));
    auto q = queueFigures(l, mapped(wireTask("t", WS::transferring)), listed);
    EXPECT_EQ(q.body, QueueBody::list);
    EXPECT_EQ(q.omittedNote, qstr(l.transferDetailsOmittedItems(150)));
    // The pill counts 2 listed and 150 omitted items, giving 152. The summary's 0 done, 1 active
    // and 1 waiting cover the two listed items.
    EXPECT_EQ(q.pill, qstr(l.transferDetailsItemCount(152)));
    EXPECT_EQ(q.summary, qstr(l.transferDetailsQueueSummary(0, 1, 1)));
    listed.omittedItems = 0;
    EXPECT_TRUE(queueFigures(l, mapped(wireTask("t", WS::transferring)), listed).omittedNote.isEmpty());

    // Counts that disagree never show a negative number.
    auto odd = detailOf(wireDetail("t", {wireItem("a", WI::completed, 1)}));
    // The counts are overwritten after mapping so that they contradict each other. 2 items minus 5
    // completed would be -3; the summary must show 0 remaining and leaves the 5 as it is.
    odd.itemCount = 2;
    odd.completedItems = 5;
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::failed)), odd).summary, qstr(l.transferDetailsQueueFailedSummary(5, 0)));
}

// After the task and the record, sheetFigures takes the page's peak rate, whether the sheet is in
// dialog form, and the peer's name. Most calls here change one of the inputs and check the figures
// that depend on it.
TEST(DetailsFigures, CompletionSheet) {
    Texts t;
    const auto& l = t.l10n();
    const auto& f = t.formats();
    // Builds a completed wire task with transferred equal to total. It returns the wire form, so a
    // test can still change direction, skip count or text flag before mapping.
    auto completed = [](std::uint64_t total, std::uint64_t elapsed, std::uint64_t average) {
        auto w = wireTask("t", WS::completed, total, total);
        w.elapsed_ms = elapsed;
        w.average_bytes_per_second = average;
        return w;
    };

    // One file of 1.2 MB in 800 ms; at exactly 1000 ms the friendly duration.
    auto one = detailOf(wireDetail("t", {wireItem("clip.mov", WI::completed, 1'200'000, 1'200'000)}));
    // 1,200,000 bytes in 0.8 seconds average 1,500,000 per second. The 800 milliseconds lie below
    // the one-second limit and get the fixed wording; exactly 1000 is the first value shown as a
    // duration.
    auto s = sheetFigures(l, f, mapped(completed(1'200'000, 800, 1'500'000)), one, 0, true, "Desk");
    EXPECT_EQ(s.itemsText, qstr(l.transferFiles(1)));
    EXPECT_EQ(s.timeText, qstr(l.transferCompletedUnderOneSecond()));
    EXPECT_EQ(sheetFigures(l, f, mapped(completed(1'200'000, 1000, 1'200'000)), one, 0, true, "Desk").timeText,
              app::friendlyDuration(l, 1000));
    // A peak below the average shows the average as the peak.
    const std::string avg = app::transferRate(f, 1'500'000).toStdString();
    // The page's peak is passed as 0. A peak below the average would make no sense to a reader, so
    // the average fills both places.
    EXPECT_EQ(s.rateText, qstr(l.transferCompletedRateWithPeak(avg, avg)));

    // One folder of 12 files: one item, twelve files, the folder word in the preview.
    auto folder = wireItem("Holiday", WI::completed, 9000, 9000);
    folder.is_directory = true;
    folder.total_files = 12;
    auto fd = wireDetail("t", {folder});
    // The count of 12 is set twice, on the folder item and on the record. The sheet keeps items
    // and files apart, so one folder gives itemCount 1 and fileCount 12.
    fd.file_count = 12;
    s = sheetFigures(l, f, mapped(completed(9000, 2000, 4500)), detailOf(fd), 0, true, "Desk");
    EXPECT_EQ(s.itemCount, 1);
    EXPECT_EQ(s.fileCount, 12);
    EXPECT_EQ(s.itemsText, qstr(l.transferCompletedItemsWithFiles(1, 12)));
    ASSERT_EQ(s.preview.size(), 1);
    // Name and suffix are separate fields, so the folder word is not part of the name itself.
    // Joined, they must read as one label.
    EXPECT_EQ(s.preview[0].name + s.preview[0].suffix, "Holiday (" + qstr(l.folder()) + ")");
    EXPECT_EQ(s.preview[0].icon, "folder");

    // No record: counts from the task (0 counts as 1), no preview, no view-all.
    auto none = completed(10, 2000, 5);
    // An item count of 0 on the task would produce a sentence about zero files for a finished
    // transfer, so both counts are raised to 1.
    none.item_count = 0;
    s = sheetFigures(l, f, mapped(none), std::nullopt, 0, true, "Desk");
    EXPECT_EQ(s.itemCount, 1);
    EXPECT_EQ(s.fileCount, 1);
    EXPECT_TRUE(s.preview.isEmpty());
    EXPECT_FALSE(s.showViewAll);

    // Three items: three rows and no view-all; four: three rows and view-all with 4.
    std::vector<records::TransferDetailItem> items;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) items.push_back(wireItem(n, WI::completed, 1, 1));
    s = sheetFigures(l, f, mapped(completed(3, 2000, 1)), detailOf(wireDetail("t", items)), 0, true, "Desk");
    EXPECT_EQ(s.preview.size(), 3);
    EXPECT_FALSE(s.showViewAll);
    items.push_back(wireItem("d.txt", WI::completed, 1, 1));
    // The fourth item makes view-all appear while the preview stays at three rows. Its text
    // carries the full count of 4, not the one item left out.
    s = sheetFigures(l, f, mapped(completed(4, 2000, 1)), detailOf(wireDetail("t", items)), 9, true, "Desk");
    EXPECT_EQ(s.preview.size(), 3);
    EXPECT_TRUE(s.showViewAll);
    EXPECT_EQ(s.viewAllText, qstr(l.transferCompletedViewAll(4)));

    // Every item skipped: "skipped" and no rate.
    auto skipped = completed(10, 2000, 0);
    skipped.skipped_count = 1;
    s = sheetFigures(l, f, mapped(skipped), std::nullopt, 0, true, "Desk");
    EXPECT_EQ(s.timeText, qstr(l.transferCompletedSkipped()));
    EXPECT_TRUE(s.rateText.isEmpty());

    // Reveal only for a received, non-text transfer in dialog form.
    auto received = completed(10, 2000, 5);
    received.direction = records::TransferDirection::receive;
    // One call meets all the conditions, and each call after it breaks a single one: dialog form,
    // direction, then the text flag. The text flag is set last because the received task is
    // reused.
    EXPECT_TRUE(sheetFigures(l, f, mapped(received), std::nullopt, 0, true, "Desk").offerReveal);
    EXPECT_FALSE(sheetFigures(l, f, mapped(received), std::nullopt, 0, false, "Desk").offerReveal);
    EXPECT_FALSE(sheetFigures(l, f, mapped(completed(10, 2000, 5)), std::nullopt, 0, true, "Desk").offerReveal);
    received.is_text = true;
    EXPECT_FALSE(sheetFigures(l, f, mapped(received), std::nullopt, 0, true, "Desk").offerReveal);

    // The subtitle splits around the peer name, which stays as given.
    s = sheetFigures(l, f, mapped(completed(10, 2000, 5)), std::nullopt, 0, true, "<b>Desk</b>");
    // The pieces below are meaningful just when the split succeeded, so the test stops here
    // otherwise.
    ASSERT_TRUE(s.subtitle.marked);
    EXPECT_EQ(s.subtitle.name, "<b>Desk</b>");
    // Before, name and after must join into exactly the translated sentence, so the split loses
    // and adds nothing. The markup characters in the name stay as plain characters.
    EXPECT_EQ(s.subtitle.before + s.subtitle.name + s.subtitle.after, qstr(l.transferCompletedSentSubtitle(1, "<b>Desk</b>")));
}

// splitMarked takes a text with a marker where the name belongs, the name, and the finished
// sentence. Without a marker there is no place to split, and the finished sentence is used as it
// stands.
TEST(DetailsFigures, MarkedTextWithoutMarkerIsPlain) {
    const MarkedText m = splitMarked("Sent to the device", "Desk", "Sent to the device");
    EXPECT_FALSE(m.marked);
    EXPECT_EQ(m.plain, "Sent to the device");
    // The marker is the null character. It is joined on as a QChar because a C string literal
    // would end at it. With two markers the first becomes the name and the second is dropped, so
    // the parts join to aNbc, not aNbNc.
    const MarkedText two = splitMarked(QString("a") + QChar(0) + "b" + QChar(0) + "c", "N", "aNbNc");
    EXPECT_TRUE(two.marked);
    EXPECT_EQ(two.before + two.name + two.after, "aNbc");
}

// Turns each row of buttons into one string, with keys joined by a plus sign. One comparison then
// covers which buttons exist, their order and how they are grouped into rows.
QStringList keysOf(const BarRows& rows) {
    QStringList out;
    for (const auto& row : rows) {
        QStringList r;
        for (const auto& b : row) r << b.key;
        out << r.join('+');
    }
    return out;
}

// The table runs with no command in progress and expects every button enabled. The busy state is
// checked afterwards for a running, a received and a failed transfer.
TEST(DetailsActionBar, ButtonsByStatusDirectionAndBusy) {
    Texts t;
    const auto& l = t.l10n();
    struct Case {
        const char* name;
        WS status;
        records::TransferDirection direction;
        bool text;
        bool desktop;
        QStringList rows;
    };
    const auto send = records::TransferDirection::send;
    const auto recv = records::TransferDirection::receive;
    // The four active statuses besides paused give the same bar with pause, and paused swaps it
    // for resume. Reveal needs a completed receive that is not text and runs on a desktop; the
    // three rows after it each fail one of these conditions.
    const Case cases[] = {
        {"paused", WS::paused, send, false, true, {"details-resume-t+details-minimize-t", "details-cancel-t"}},
        {"awaiting", WS::awaitingAcceptance, send, false, true, {"details-pause-t+details-minimize-t", "details-cancel-t"}},
        {"preparing", WS::preparing, recv, false, true, {"details-pause-t+details-minimize-t", "details-cancel-t"}},
        {"transferring", WS::transferring, send, false, true, {"details-pause-t+details-minimize-t", "details-cancel-t"}},
        {"retrying", WS::retrying, send, false, true, {"details-pause-t+details-minimize-t", "details-cancel-t"}},
        {"received on desktop", WS::completed, recv, false, true, {"details-reveal-t+details-done-t"}},
        {"received text", WS::completed, recv, true, true, {"details-done-t"}},
        {"received elsewhere", WS::completed, recv, false, false, {"details-done-t"}},
        {"sent", WS::completed, send, false, true, {"details-done-t"}},
        {"cancelled", WS::cancelled, send, false, true, {"details-home-t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = wireTask("t", c.status);
        w.direction = c.direction;
        w.is_text = c.text;
        const BarRows rows = actionBarRows(l, mapped(w), false, c.desktop);
        EXPECT_EQ(keysOf(rows), c.rows);
        for (const auto& row : rows)
            for (const auto& b : row) EXPECT_TRUE(b.enabled);
        // Matches the one completed case with two buttons side by side, reveal and done. The guard
        // matters because the other completed bars have a single button, and rows[0][1] would not
        // exist.
        if (c.status == WS::completed && c.rows.size() == 1 && c.rows[0].contains('+')) {
            EXPECT_EQ(rows[0][1].form, ButtonForm::outlined);
        }
    }
    // While a command runs, the engine commands are disabled and leaving stays possible.
    auto running = wireTask("t", WS::transferring);
    // The third argument marks a command in progress. Pause and cancel must then be disabled, so
    // that a second command cannot be started from the bar, while minimize still works.
    for (const auto& row : actionBarRows(l, mapped(running), true, true))
        for (const auto& b : row) EXPECT_EQ(b.enabled, b.action == BarAction::minimize) << b.key.toStdString();
    auto received = wireTask("t", WS::completed);
    received.direction = recv;
    // Reveal and done stay enabled during a command.
    for (const auto& row : actionBarRows(l, mapped(received), true, true))
        for (const auto& b : row) EXPECT_TRUE(b.enabled) << b.key.toStdString();
    auto failed = wireTask("t", WS::failed);
    failed.error_code = "engine.new_thing";
    // On the failed bar, going home is the single action left enabled while busy.
    for (const auto& row : actionBarRows(l, mapped(failed), true, true))
        for (const auto& b : row)
            EXPECT_EQ(b.enabled, b.action == BarAction::backHome) << b.key.toStdString();
}

TEST(DetailsActionBar, FailedActions) {
    Texts t;
    const auto& l = t.l10n();
    struct Case {
        const char* name;
        records::TransferDirection direction;
        const char* code;
        // Three states matter: not set means no link summary, an empty list means a summary
        // without packages, and a filled list means there are folders that could be compressed.
        std::optional<std::vector<std::string>> packages;  // a link summary when set
        QStringList keys;
    };
    const auto send = records::TransferDirection::send;
    // Compress appears when a sent summary names packages, and skip when something would remain to
    // send without the links. A refusal by the peer or an unsupported clipboard leaves just the
    // way home, without cancel. On the receiving side a summary brings no link buttons.
    const Case cases[] = {
        {"links with packages", send, "manifest.links", std::vector<std::string>{"photos"},
         {"details-compress-send-t", "details-skip-send-t", "details-cancel-t"}},
        {"links, nothing left", send, "manifest.nothing_to_send", std::vector<std::string>{}, {"details-cancel-t"}},
        {"links, packages, nothing left", send, "manifest.nothing_to_send", std::vector<std::string>{"photos"},
         {"details-compress-send-t", "details-cancel-t"}},
        {"retryable", send, "transport.timeout", std::nullopt, {"details-retry-t", "details-home-t", "details-cancel-t"}},
        {"peer refused", send, "transfer.offer_rejected", std::nullopt, {"details-home-t"}},
        {"source changed", send, "file.source_changed", std::nullopt, {"details-home-t", "details-cancel-t"}},
        {"clipboard unsupported", send, "clipboard.peer_unsupported", std::nullopt, {"details-home-t"}},
        {"receive, known", records::TransferDirection::receive, "transport.timeout", std::nullopt, {"details-home-t"}},
        {"receive, unknown", records::TransferDirection::receive, "engine.new_thing", std::vector<std::string>{},
         {"details-home-t", "details-receive-diagnostics-t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = wireTask("t", WS::failed);
        w.direction = c.direction;
        w.error_code = c.code;
        // Each summary also holds one loose link. In the row with nothing left and no packages,
        // that link alone must not bring up the compress button.
        if (c.packages) w.symlink_summary = records::SymlinkSummary{*c.packages, {"loose"}, 0};
        QStringList keys;
        const auto buttons = buildFailedActions(l, mapped(w), false);
        for (const auto& b : buttons) keys << b.key;
        EXPECT_EQ(keys, c.keys);
        if (std::string(c.name) == "retryable") {
            // Home changes its look with its place: outlined when it stands second after retry,
            // filled when it is the one button, as in the refused case below.
            EXPECT_EQ(buttons[1].form, ButtonForm::outlined);
        }
        if (std::string(c.name) == "peer refused") {
            EXPECT_EQ(buttons[0].form, ButtonForm::filled);
        }
    }
}

TEST(DetailsActionBar, ModelKeepsRowsWhenOnlyTheBusyFlagChanges) {
    Texts t;
    ActionBarModel model;
    const auto running = mapped(wireTask("t", WS::transferring));
    model.setRows(actionBarRows(t.l10n(), running, false, true));
    // The model flattens the rows of buttons into one list: pause, minimize, cancel. The widest
    // row has two buttons, which gives two columns, and cancel, alone in its row, spans both.
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.columns(), 2);
    EXPECT_EQ(model.data(model.index(2), ActionBarModel::SpanRole).toInt(), 2);
    // The spies are attached after the first fill, so the counts below cover later changes alone.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Same keys in the same order, with just the enabled flags different. The model reports the
    // changed entries one by one instead of resetting, so a view can keep its buttons. Entries 0
    // and 2 are not adjacent, which gives two signals.
    model.setRows(actionBarRows(t.l10n(), running, true, true));
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(changed.count(), 2);  // pause and cancel; minimize stays enabled
    EXPECT_FALSE(model.data(model.index(0), ActionBarModel::EnabledRole).toBool());
    // A completed transfer has a different set of buttons, and then the model does reset.
    model.setRows(actionBarRows(t.l10n(), mapped(wireTask("t", WS::completed)), false, true));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(DetailsQueue, RowsOfEachForm) {
    Texts t;
    const auto& l = t.l10n();
    const auto& f = t.formats();
    // Maps an item by wrapping it in a one-item record. The lambda returns by value, so the item
    // is a copy and outlives the temporary snapshot it came from.
    auto item = [](auto w) { return bridge::mapDetailSnapshot(wireDetail("t", {w})).items.front(); };
    const auto S = TransferTaskStatus::transferring;
    const auto send = TransferDirection::send;

    // A transferring item of a paused transfer: warning colour, no rate.
    auto moving = wireItem("big.iso", WI::transferring, 1000, 250);
    moving.bytes_per_second = 100;
    // The row depends on the transfer's status as well as the item's. The item says transferring
    // at 100 bytes per second, but the paused transfer hides the rate and changes the colour.
    QueueRow r = queueRow(l, f, item(moving), TransferTaskStatus::paused, send);
    EXPECT_EQ(r.accent, int(Tone::warning));
    EXPECT_EQ(r.percent, "25%");
    EXPECT_TRUE(r.rateText.isEmpty());
    r = queueRow(l, f, item(moving), S, send);
    EXPECT_EQ(r.accent, int(Tone::brand));
    // 1000 minus 250 leaves 750 bytes; at 100 per second that is 7.5 seconds, written as 7500
    // milliseconds.
    EXPECT_EQ(r.rateText, app::transferRate(f, 100) + " · " + app::friendlyDuration(l, 7500));
    EXPECT_EQ(queueRow(l, f, item(moving), TransferTaskStatus::failed, send).accent, int(Tone::error));

    // Nothing to send: 0 % and an empty bar.
    r = queueRow(l, f, item(wireItem("empty", WI::transferring, 0, 0)), S, send);
    EXPECT_EQ(r.percent, "0%");
    // 0 of 0 bytes must give a progress of 0, since a plain division would yield no usable number
    // for the bar.
    EXPECT_DOUBLE_EQ(r.progress, 0);

    // Waiting and completed.
    EXPECT_EQ(queueRow(l, f, item(wireItem("w.txt", WI::waiting, 2048)), S, send).sizeText, app::transferBytes(f, 2048));
    auto finished = wireItem("c.txt", WI::completed, 2048, 2048);
    // On a completed item the rate is read as its average and follows the size. The waiting item
    // above shows its size alone.
    finished.bytes_per_second = 512;
    EXPECT_EQ(queueRow(l, f, item(finished), S, send).sizeText,
              app::transferBytes(f, 2048) + " · " + qstr(l.transferDetailsItemAvgRate(app::transferRate(f, 512).toStdString())));

    // A folder with the file being written: the words stay whole around the name.
    auto folder = wireItem("Photos", WI::transferring, 4000, 1000);
    folder.is_directory = true;
    folder.total_files = 7;
    // A 300-character name shows that the row data carries the file name whole, without shortening
    // it.
    const std::string long_name(300, 'x');
    folder.active_child = records::TransferActiveChild{long_name + ".jpg", 3000, 1000};
    r = queueRow(l, f, item(folder), S, TransferDirection::receive);
    // The folder's own figures, 1000 of 4000, and its file count stay apart from those of the file
    // in flight, which are 1000 of 3000 in childFigures.
    EXPECT_EQ(r.figures, app::transferBytes(f, 1000) + " / " + app::transferBytes(f, 4000) + " " +
                             qstr(l.transferDetailsDirFileCount(7)));
    ASSERT_TRUE(r.hasChild);
    ASSERT_TRUE(r.childMarked);
    // The parts around the name must join into the full translated sentence. Keeping the name
    // separate lets the words around it stay intact when the name is too long to fit.
    EXPECT_EQ(r.childBefore + r.childName + r.childAfter, qstr(l.transferDetailsWritingChild(long_name + ".jpg")));
    EXPECT_EQ(r.childName, QString::fromStdString(long_name + ".jpg"));
    EXPECT_EQ(r.childFigures, app::transferBytes(f, 1000) + " / " + app::transferBytes(f, 3000));
}

// The engine's last record of a transfer that ended may still count items as running or
// waiting (a cancel keeps the last live record): once the transfer has ended, the queue counts
// nothing as active or waiting and no row shows live progress.
TEST(DetailsQueue, AnEndedTransferCountsNothingActiveOrWaiting) {
    Texts t;
    const auto& l = t.l10n();
    const auto& f = t.formats();
    auto folder = wireItem("Photos", WI::transferring, 4000, 1000);
    folder.is_directory = true;
    folder.total_files = 3;
    folder.bytes_per_second = 500;
    folder.active_child = records::TransferActiveChild{"a.jpg", 3000, 1000};
    // One record with a completed, a running and a waiting item, used for every status. The checks
    // below pick the items by position: 0, 1 and 2.
    const auto last = detailOf(wireDetail("t", {wireItem("done.txt", WI::completed, 10, 10), folder,
                                                wireItem("later.txt", WI::waiting, 10)}));
    const auto send = TransferDirection::send;
    struct Case {
        const char* name;
        WS status;
        QString summary;
        QString waitingPill;
        bool child;     // the folder still names the file in flight
        int accent;     // the folder's bar colour
    };
    // While the transfer is alive the record's counts 1, 1 and 1 are shown. After a cancel or
    // failure the running and waiting items merge into 2 not completed. For a completed transfer
    // all 3 count as done, even though the record lags behind.
    const Case cases[] = {
        {"running", WS::transferring, qstr(l.transferDetailsQueueSummary(1, 1, 1)),
         qstr(l.transferDetailsItemWaiting()), true, int(Tone::brand)},
        {"paused", WS::paused, qstr(l.transferDetailsQueueSummary(1, 1, 1)), qstr(l.transferDetailsItemWaiting()), true,
         int(Tone::warning)},
        {"cancelled", WS::cancelled, qstr(l.transferDetailsQueueFailedSummary(1, 2)), qstr(l.taskCancelled()), false,
         int(Tone::brand)},
        {"failed", WS::failed, qstr(l.transferDetailsQueueFailedSummary(1, 2)), qstr(l.taskFailed()), false,
         int(Tone::error)},
        {"completed before the last record came", WS::completed, qstr(l.transferDetailsQueueSummary(3, 0, 0)),
         qstr(l.taskCompleted()), false, int(Tone::brand)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The totals match the three items: 10 + 4000 + 10 is 4020, and 10 + 1000 + 0 is 1010.
        const TransferTask task = mapped(wireTask("t", c.status, 4020, 1010));
        EXPECT_EQ(queueFigures(l, task, last).summary, c.summary);
        const bool completed = c.status == WS::completed;
        const QueueRow waiting = queueRow(l, f, last.items[2], task.status, send);
        // The forms are plain numbers: 0 for waiting, 1 for running, 2 for completed. Completion
        // of the transfer lifts both unfinished items to 2; a cancel or failure leaves the form
        // and changes the pill.
        EXPECT_EQ(waiting.form, completed ? 2 : 0);
        EXPECT_EQ(waiting.pill, c.waitingPill);
        const QueueRow moving = queueRow(l, f, last.items[1], task.status, send);
        EXPECT_EQ(moving.form, completed ? 2 : 1);
        if (completed) {
            EXPECT_EQ(moving.sizeText, app::transferBytes(f, 4000));  // its live rate is no average
        }
        // The name of the file in flight disappears once the transfer has ended, but stays during
        // a pause, since the transfer can still go on from there.
        EXPECT_EQ(moving.hasChild, c.child);
        if (!completed) {
            EXPECT_EQ(moving.accent, c.accent);
        }
        // Covers paused as well as the ended statuses: the folder's 500 bytes per second count as
        // live just while the transfer is running.
        if (c.status != WS::transferring) {
            EXPECT_TRUE(moving.rateText.isEmpty());
        }
        // An item that did complete keeps its completed pill, even in a cancelled or failed
        // transfer.
        EXPECT_EQ(queueRow(l, f, last.items[0], task.status, send).pill, qstr(l.taskCompleted()));
    }
    // A completed transfer's own last record counts every item done.
    const auto finished = detailOf(wireDetail("t", {wireItem("a", WI::completed, 1, 1), wireItem("b", WI::completed, 1, 1)}));
    EXPECT_EQ(queueFigures(l, mapped(wireTask("t", WS::completed)), finished).summary,
              qstr(l.transferDetailsQueueSummary(2, 0, 0)));
}

// Makes rows for item numbers from up to but not including to. The changed argument is an item
// number, not a row position; the two agree just when from is 0. The default of -1 marks no row.
QList<QueueRow> rowsNamed(int from, int to, int changed = -1) {
    QList<QueueRow> rows;
    for (int i = from; i < to; ++i) {
        QueueRow r;
        r.key = r.name = QString("item-%1").arg(i);
        r.percent = i == changed ? "50%" : "0%";
        rows.push_back(r);
    }
    return rows;
}

// The steps build on each other: each setRows call is compared with the rows the previous one
// left. The spies add up over the whole test, so they are cleared before a step that counts
// signals afresh.
TEST(DetailsQueue, ModelChangesAsLittleAsItCan) {
    DetailQueueModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy count(&model, &DetailQueueModel::countChanged);

    model.setRows(rowsNamed(0, 100));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(model.count(), 100);

    // The same rows: nothing. One row changed: one dataChanged over that row.
    model.setRows(rowsNamed(0, 100));
    EXPECT_EQ(changed.count(), 0);
    model.setRows(rowsNamed(0, 100, 42));
    ASSERT_EQ(changed.count(), 1);
    // dataChanged carries the first and last changed index. Both being 42 shows that the range
    // covers that row alone.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 42);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 42);

    // The window slides forward by 10: ten removed at the front, ten inserted at the back.
    inserted.clear();
    // Rows 10 to 99 are common to both windows and stay. The front is removed first, which leaves
    // 90 rows, so the new ones land at positions 90 to 99.
    model.setRows(rowsNamed(10, 110));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 9);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 90);
    EXPECT_EQ(inserted[0][2].toInt(), 99);
    EXPECT_EQ(model.data(model.index(0), DetailQueueModel::NameRole).toString(), "item-10");
    EXPECT_EQ(reset.count(), 0);

    // ... and back by 5.
    removed.clear();
    inserted.clear();
    // Going back, the order is reversed: five rows go in at the front first, which makes 105, and
    // then the surplus is removed from position 100. Removing first would have reported 95.
    model.setRows(rowsNamed(5, 105));
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 4);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 100);
    EXPECT_EQ(model.data(model.index(0), DetailQueueModel::NameRole).toString(), "item-5");
    EXPECT_EQ(model.data(model.index(99), DetailQueueModel::NameRole).toString(), "item-104");

    // A received file stored under another name: the row changes in place.
    auto renamed = rowsNamed(5, 105);
    // The key changes together with the name, so the row cannot be matched by key. The other 99
    // rows keep their places, and the model must treat this as a change of row 0, not as a removal
    // and an insertion or a reset.
    renamed[0].key = renamed[0].name = "item-5 (1)";
    changed.clear();
    model.setRows(renamed);
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(model.data(model.index(0), DetailQueueModel::NameRole).toString(), "item-5 (1)");

    // Nothing in common: a reset; empty: every row removed.
    model.setRows(rowsNamed(500, 510));
    // No key is shared with the previous rows, so there is nothing worth keeping. This is the
    // first reset of the whole test.
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.count(), 10);
    model.setRows({});
    EXPECT_EQ(model.count(), 0);
    // The count differs after three steps: 0 to 100, 100 to 10, and 10 to 0. The check is a lower
    // bound, so signals during a slide, where the count passes through 90 or 105, are allowed.
    EXPECT_GE(count.count(), 3);
}

}  // namespace
}  // namespace pelvane::ui::details
