/*
 * Works out the texts, icons, tones and ratios that the details page and its completion sheet
 * show, from a task, its optional detail record, the localized strings and the number formats. The
 * functions keep no state and return plain structs, so a caller can rebuild one at any time and
 * compare it with the last. Counts come from the detail record when it has any; otherwise they
 * fall back to the task or the text stays empty. Shared helpers keep the cards in step: accentTone
 * for colours, clamp_non_negative for counts and splitMarked for a sentence with a highlighted
 * name.
 */
#include <pelvane/ui/details/figures.hpp>

#include <pelvane/app/presentation.hpp>

#include <algorithm>
#include <cmath>

namespace pelvane::ui::details {

namespace {

using app::qstr;
using S = TransferTaskStatus;

// The two status enums are matched by number, so they must keep the same values in the same order.
app::TaskStatus task_status(S status) { return static_cast<app::TaskStatus>(static_cast<int>(status)); }

// A failure that carries a symlink summary is shown as a warning, not as an error.
bool is_warning_failure(const TransferTask& task) {
    return task.status == S::failed && task.symlinkSummary.has_value();
}

QString status_text(const AppLocalizations& l10n, S status) { return app::taskStatusLabel(l10n, task_status(status)); }

qint64 clamp_non_negative(qint64 v) { return std::max<qint64>(0, v); }

}  // namespace

// The rate must not be zero; progressFigures checks that it is at least 1 before calling. The
// product is taken in 128 bits because bytes * 1000 can exceed 64, and the result is capped at
// INT64_MAX. Fractions are cut off: 10 bytes at 3 per second give 3333 ms.
qint64 remainingMs(qint64 bytes, qint64 rate) {
    const __int128 ms = static_cast<__int128>(bytes) * 1000 / rate;
    return ms > INT64_MAX ? INT64_MAX : static_cast<qint64>(ms);
}

// Paused and retrying do not count as finished, so the page still treats such a transfer as
// active.
bool isFinished(TransferTaskStatus status) {
    return status == S::completed || status == S::failed || status == S::cancelled;
}

Tone accentTone(TransferTaskStatus status) {
    switch (status) {
    case S::completed: return Tone::success;
    case S::failed: return Tone::error;
    case S::cancelled: return Tone::textSecondary;
    case S::paused:
    case S::retrying: return Tone::warning;
    default: return Tone::brand;
    }
}

bool sameSymlinkSummary(const std::optional<SymlinkSummary>& a, const std::optional<SymlinkSummary>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->packages == b->packages && a->looseLinks == b->looseLinks && a->omittedCount == b->omittedCount;
}

// TransferDetailsState drops a new task for which this returns true. A change confined to fields
// not compared here therefore reaches the page only together with a change in one that is.
bool sameShownFields(const TransferTask& a, const TransferTask& b) {
    return a.status == b.status && a.transferredBytes == b.transferredBytes && a.reportedBytes == b.reportedBytes &&
           a.totalBytes == b.totalBytes && a.bytesPerSecond == b.bytesPerSecond && a.elapsedMs == b.elapsedMs &&
           a.averageBytesPerSecond == b.averageBytesPerSecond && a.skippedCount == b.skippedCount &&
           a.errorCode == b.errorCode && sameSymlinkSummary(a.symlinkSummary, b.symlinkSummary);
}

// A detail record that counts no items yet does not override the task's own count.
qint64 layoutItemCount(const TransferTask& task, const std::optional<TransferDetailSnapshot>& detail) {
    if (detail && detail->itemCount >= 1) return detail->itemCount;
    return task.itemCount;
}

// Both conditions must hold: two items stay in the narrow layout however wide the page is.
bool useWideLayout(qreal width, qint64 itemCount) { return width >= kWideLayoutMinWidth && itemCount > 2; }

// Finds where a translation puts the name by formatting the sentence with a NUL in its place,
// since a search for the name itself could hit the same letters elsewhere. For "Sent to \0." and
// the name "Ann", before is "Sent to ", after is "." and plain is "Sent to Ann.".
MarkedText splitMarked(const QString& withMarker, const QString& name, const QString& withName) {
    MarkedText out;
    const qsizetype at = withMarker.indexOf(QChar(u'\0'));
    // Without a marker there is nothing to highlight, and the sentence formatted with the real
    // name is used whole.
    if (at < 0) {
        out.plain = withName;
        return out;
    }
    out.marked = true;
    out.before = withMarker.left(at);
    out.name = name;
    // Only the first marker stands for the name; a stray second one is not shown.
    out.after = withMarker.mid(at + 1).remove(QChar(u'\0'));
    out.plain = out.before + name + out.after;
    return out;
}

// Tone and title start from the general values for the status; the cases below replace them only
// where the header differs.
HeaderFigures headerFigures(const AppLocalizations& l10n, const TransferTask& task,
                            const std::optional<TransferDetailSnapshot>& detail) {
    HeaderFigures h;
    h.tone = accentTone(task.status);
    h.title = status_text(l10n, task.status);
    switch (task.status) {
    case S::awaitingAcceptance:
    case S::preparing: h.icon = QStringLiteral("swap_vert"); break;
    case S::transferring:
        h.icon = QStringLiteral("swap_vert");
        h.title = qstr(l10n.transferDetailsTransferring());
        break;
    case S::retrying:
        h.icon = QStringLiteral("swap_vert");
        h.tintAlpha = 0.12;
        // An absent error code compares unequal to the string, so no separate check is needed.
        if (task.errorCode == QStringLiteral("transfer.waiting_for_receiver")) h.title = qstr(l10n.taskWaitingForReceiver());
        break;
    case S::paused:
        h.icon = QStringLiteral("pause");
        h.tintAlpha = 0.12;
        break;
    case S::completed: h.icon = QStringLiteral("check"); break;
    case S::cancelled:
        h.icon = QStringLiteral("close");
        h.subtleBadge = true;
        break;
    case S::failed:
        h.title = qstr(l10n.transferDetailsFailed());
        // The warning replaces the error tone that accentTone gave and leaves the title in its
        // normal colour; a plain failure colours the title too.
        if (is_warning_failure(task)) {
            h.icon = QStringLiteral("warning");
            h.tone = Tone::warning;
            h.tintAlpha = 0.12;
        } else {
            h.icon = QStringLiteral("close");
            h.titleInTone = true;
        }
        break;
    }
    // Every unfinished status has the dot, paused included, but only a running transfer has it in
    // the success colour.
    h.showDot = !isFinished(task.status);
    h.dotSuccess = task.status == S::transferring;
    // Without a counted item there is no pill. A cancelled task keeps the wording of a running
    // one; completed and failed use the other.
    if (detail && detail->itemCount >= 1) {
        const qint64 done = clamp_non_negative(detail->completedItems);
        h.pill = qstr(task.status == S::completed || task.status == S::failed
                          ? l10n.transferDetailsItemProgressCompleted(done, detail->itemCount)
                          : l10n.transferDetailsItemProgress(done, detail->itemCount));
    }
    return h;
}

// The three rates arrive at different times, so the highest wins: a page peak of 5, a recorded
// peak of 8 and a live rate of 6 show 8.
qint64 cardPeakRate(qint64 pagePeak, const std::optional<TransferDetailSnapshot>& detail, const TransferTask& task) {
    return std::max({pagePeak, detail ? detail->peakBytesPerSecond : qint64(0), task.bytesPerSecond});
}

ProgressFigures progressFigures(const AppLocalizations& l10n, const LocaleFormats& formats, const TransferTask& task,
                                qint64 peak) {
    ProgressFigures p;
    const bool completed = task.status == S::completed;
    p.accent = accentTone(task.status);
    // A completed task is full whatever its byte counts say. For other tasks the progress may be
    // unknown; the ring then reads 0% and determinate is false.
    const std::optional<double> progress = completed ? std::optional<double>(1.0) : task.progress();
    p.determinate = progress.has_value();
    p.progress = progress.value_or(0.0);
    // Rounded to the nearest percent, so 0.424 gives 42% and 0.996 already gives 100% before the
    // task completes.
    p.ringLabel = progress ? QString::number(std::llround(*progress * 100)) + QStringLiteral("%") : QStringLiteral("0%");

    p.rateLabel = qstr(completed ? l10n.transferDetailsAvgSpeed() : l10n.transferDetailsLiveSpeed());
    // Only a running transfer has a live rate. Every other unfinished status counts as 0 and shows
    // "--", whatever rate the task still carries.
    const qint64 rate = completed ? task.averageBytesPerSecond
                                  : task.status == S::transferring ? task.bytesPerSecond : 0;
    p.hasRate = rate >= 1;
    if (p.hasRate) {
        auto [number, unit] = app::splitRate(formats, rate);
        p.rateNumber = number;
        p.rateUnit = unit;
    } else {
        p.rateNumber = QStringLiteral("--");
    }
    // Before a transfer has begun to run there is no rate history to draw.
    p.showSparkline = task.status != S::awaitingAcceptance && task.status != S::preparing;
    p.peakText = qstr(l10n.transferDetailsPeakRate(
        (peak < 1 ? QStringLiteral("--") : app::transferRate(formats, peak)).toStdString()));

    if (completed) {
        p.sizeLabel = qstr(l10n.transferDetailsTotalSize());
        p.sizeFigure = app::transferBytes(formats, task.totalBytes);
        p.timeLabel = qstr(l10n.transferDetailsTotalTime());
        // With at least one item skipped and an average rate of 0, the card says "skipped" where
        // the duration would stand.
        const bool all_skipped = task.skippedCount >= 1 && task.averageBytesPerSecond == 0;
        p.timeFigure = all_skipped ? qstr(l10n.transferCompletedSkipped()) : app::friendlyDuration(l10n, task.elapsedMs);
        p.timeInAccent = true;
    } else {
        p.sizeLabel = qstr(l10n.transferDetailsTransferredTotal());
        // The total is made non-negative first because std::clamp needs its lower bound not above
        // the upper one. With 120 bytes reported of 100, the figure reads 100 / 100.
        const qint64 total = clamp_non_negative(task.totalBytes);
        const qint64 done = std::clamp<qint64>(task.transferredBytes, 0, total);
        p.sizeFigure = app::transferBytes(formats, done) + QStringLiteral(" / ") + app::transferBytes(formats, total);
        p.timeLabel = qstr(l10n.transferDetailsEta());
        // A time left needs a running transfer, a rate of at least 1, which also keeps zero out of
        // remainingMs, and bytes still to go. With 400 of 1000 bytes done at 200 per second, 600 *
        // 1000 / 200 gives 3000 ms.
        if (task.status == S::transferring && task.bytesPerSecond >= 1 && task.transferredBytes < task.totalBytes) {
            const qint64 ms = remainingMs(task.totalBytes - std::max<qint64>(0, task.transferredBytes), task.bytesPerSecond);
            p.timeFigure = qstr(l10n.transferDetailsEtaApprox(app::friendlyDuration(l10n, ms).toStdString()));
            p.timeInAccent = true;
        } else {
            p.timeFigure = QStringLiteral("--");
        }
    }
    return p;
}

// One line each for packages, loose links and the omitted count. An empty part adds no line, so a
// summary without content gives an empty string.
QString symlinkSummaryText(const AppLocalizations& l10n, const SymlinkSummary& summary) {
    QStringList lines;
    if (!summary.packages.isEmpty())
        lines << qstr(l10n.symlinkPackagesTitle()) + QStringLiteral(": ") + summary.packages.join(QStringLiteral(", "));
    if (!summary.looseLinks.isEmpty())
        lines << qstr(l10n.symlinkLooseLinksTitle()) + QStringLiteral(": ") + summary.looseLinks.join(QStringLiteral(", "));
    if (summary.omittedCount > 0) lines << qstr(l10n.symlinkOmittedCount(summary.omittedCount));
    return lines.join(QLatin1Char('\n'));
}

// The state object calls this for every status, not only failed, so the error code may be absent
// and is then taken as empty.
FailureFigures failureFigures(const AppLocalizations& l10n, const LocaleFormats& formats, const TransferTask& task,
                              const std::optional<TransferDetailSnapshot>& detail) {
    FailureFigures f;
    const QString code = task.errorCode.value_or(QString());
    const bool send = task.direction == TransferDirection::send;
    f.warning = task.symlinkSummary.has_value();
    f.failureText = app::taskFailureMessage(l10n, code);
    if (task.symlinkSummary) f.symlinkText = symlinkSummaryText(l10n, *task.symlinkSummary);
    // The saved amount comes from reportedBytes, not from transferredBytes, which the progress
    // card shows.
    const std::string verified = app::transferBytes(formats, task.reportedBytes).toStdString();
    const std::string total = app::transferBytes(formats, task.totalBytes).toStdString();
    if (detail && detail->itemCount >= 1)
        f.verifiedText = qstr(l10n.transferDetailsVerifiedSavedWithItems(verified, total, clamp_non_negative(detail->completedItems)));
    else if (task.totalBytes > 0)
        f.verifiedText = qstr(l10n.transferDetailsVerifiedSaved(verified, total));
    const bool peer_decision = app::isPeerDecisionFailure(code);
    // These are the conditions under which buildFailedActions offers retry, so hint and button
    // appear together; change both at once. A failed send that misses one of them gets no hint.
    if (send && !f.warning && !peer_decision && !task.isNonRetryable())
        f.hint = qstr(l10n.transferDetailsRetryHint());
    else if (!send)
        f.hint = qstr(l10n.transferDetailsReceiveFailedHint());
    f.showDiagnostics = send && !f.warning && !app::isKnownFailure(code) && !peer_decision;
    return f;
}

// The pill and summary depend on the item count, the body on the listed items. A record can
// therefore fill the header while the body still shows a placeholder.
QueueHeaderFigures queueFigures(const AppLocalizations& l10n, const TransferTask& task,
                                const std::optional<TransferDetailSnapshot>& detail) {
    QueueHeaderFigures q;
    if (detail && detail->itemCount > 0) {
        q.pill = qstr(l10n.transferDetailsItemCount(detail->itemCount));
        const qint64 done = clamp_non_negative(detail->completedItems);
        // Once a transfer has ended nothing of it is active or waiting any more, though the
        // engine's last record may still count items that way (a cancel keeps the last live
        // record): a stopped transfer counts what is not done as incomplete, a completed one
        // has every item done.
        const bool still_counted = detail->activeItems > 0 || detail->waitingItems > 0;
        // With 4 of 10 items done, a stopped transfer reads 4 done and 6 incomplete. Clamping
        // keeps the second number at 0 or above if more items are reported done than counted.
        if (task.status == S::failed || task.status == S::cancelled)
            q.summary = qstr(l10n.transferDetailsQueueFailedSummary(done, clamp_non_negative(detail->itemCount - done)));
        else if (task.status == S::completed && still_counted)
            q.summary = qstr(l10n.transferDetailsQueueSummary(std::max(done, detail->itemCount), 0, 0));
        else
            q.summary = qstr(l10n.transferDetailsQueueSummary(done, clamp_non_negative(detail->activeItems),
                                                              clamp_non_negative(detail->waitingItems)));
    }
    // Listed items win over any placeholder, so a paused transfer keeps showing its queue. The
    // placeholders serve only a record that is absent or lists nothing.
    if (detail && !detail->items.isEmpty()) {
        q.body = QueueBody::list;
        if (detail->omittedItems > 0) q.omittedNote = qstr(l10n.transferDetailsOmittedItems(detail->omittedItems));
    } else if (task.status == S::paused || task.status == S::retrying) {
        q.body = QueueBody::resumePlaceholder;
        q.placeholder = qstr(l10n.transferDetailsResumeForQueue());
    } else if (task.status == S::preparing || task.status == S::awaitingAcceptance) {
        q.body = QueueBody::preparingPlaceholder;
        q.placeholder = qstr(l10n.transferDetailsPreparingQueue());
    }
    return q;
}

// Each row is wrapped in a QVariant so that QML can read the list.
QVariantList SheetFigures::previewList() const {
    QVariantList out;
    for (const PreviewRow& row : preview) out.push_back(QVariant::fromValue(row));
    return out;
}

SheetFigures sheetFigures(const AppLocalizations& l10n, const LocaleFormats& formats, const TransferTask& task,
                          const std::optional<TransferDetailSnapshot>& detail, qint64 peak, bool dialog,
                          const QString& peerName) {
    SheetFigures s;
    s.transferId = task.transferId;
    const bool counted = detail && detail->itemCount > 0;
    // At least 1, so the sheet does not speak of zero files when neither record nor task has a
    // count.
    const qint64 task_files = std::max<qint64>(task.itemCount, 1);
    s.itemCount = counted ? detail->itemCount : task_files;
    s.fileCount = counted && detail->fileCount >= 1 ? detail->fileCount : task_files;
    // One folder holding 12 files is worded as items with files; three plain files, where both
    // counts are 3, are worded as files only.
    const bool any_folder =
        detail && std::any_of(detail->items.begin(), detail->items.end(), [](const TransferDetailItem& i) { return i.isDirectory; });
    s.itemsText = qstr(any_folder || s.itemCount != s.fileCount ? l10n.transferCompletedItemsWithFiles(s.itemCount, s.fileCount)
                                                                 : l10n.transferFiles(s.fileCount));
    auto [number, unit] = app::splitSize(formats, task.totalBytes);
    s.sizeNumber = number;
    s.sizeUnit = unit;
    const bool all_skipped = task.skippedCount >= 1 && task.averageBytesPerSecond == 0;
    // Skipping wins over any elapsed time. Otherwise 1000 ms is the first duration written out,
    // and 999 ms or less reads as under one second.
    if (all_skipped)
        s.timeText = qstr(l10n.transferCompletedSkipped());
    else if (task.elapsedMs > 999)
        s.timeText = app::friendlyDuration(l10n, task.elapsedMs);
    else
        s.timeText = qstr(l10n.transferCompletedUnderOneSecond());
    // The peak shown is raised to the average when it is lower, so the text never names a peak
    // below its own average. Without an average of at least 1 the text stays empty.
    if (!all_skipped && task.averageBytesPerSecond >= 1)
        s.rateText = qstr(l10n.transferCompletedRateWithPeak(
            app::transferRate(formats, task.averageBytesPerSecond).toStdString(),
            app::transferRate(formats, std::max(peak, task.averageBytesPerSecond)).toStdString()));
    if (detail) {
        const QString folder = qstr(l10n.folder());
        for (qsizetype i = 0; i < detail->items.size() && i < 3; ++i) {
            const TransferDetailItem& item = detail->items[i];
            PreviewRow row;
            row.name = item.name;
            if (item.isDirectory) row.suffix = QStringLiteral(" (") + folder + QStringLiteral(")");
            row.icon = app::detailItemIcon(item.name, item.isDirectory);
            row.size = app::transferBytes(formats, item.totalBytes);
            s.preview.push_back(row);
        }
    }
    // Compared with the full item count, not with the previewed rows: 3 items fit the preview, and
    // a fourth brings the link.
    s.showViewAll = !s.preview.isEmpty() && s.itemCount > 3;
    if (s.showViewAll) s.viewAllText = qstr(l10n.transferCompletedViewAll(s.itemCount));
    // The same rule as the reveal button in actionBarRows, with dialog in the place of desktop.
    s.offerReveal = dialog && task.direction == TransferDirection::receive && !task.isText && !task.isClipboard;
    const bool send = task.direction == TransferDirection::send;
    // Built from a count and a character because a "\0" literal would be read as an empty string
    // and lose the marker.
    const std::string nul(1, '\0');
    const std::string name = peerName.toStdString();
    // Both calls must use the same message and count and differ only in the name, or the split
    // parts would not match the plain sentence.
    s.subtitle = splitMarked(qstr(send ? l10n.transferCompletedSentSubtitle(s.itemCount, nul)
                                       : l10n.transferCompletedReceivedSubtitle(s.itemCount, nul)),
                             peerName,
                             qstr(send ? l10n.transferCompletedSentSubtitle(s.itemCount, name)
                                       : l10n.transferCompletedReceivedSubtitle(s.itemCount, name)));
    return s;
}

}  // namespace pelvane::ui::details
