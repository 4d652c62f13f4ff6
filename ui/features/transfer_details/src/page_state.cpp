/*
 * Keeps the details page's state for one transfer from two sources: the shell controller's task
 * snapshots and a subscription to the transfer's detail records. start takes the first snapshot,
 * then connects and subscribes; from then on onControllerChanged and onDetail store what arrives
 * and call the refresh functions, which rebuild the figures and signal a card only when its
 * figures differ. Both sources also raise the peak rate and can bring up the completion sheet.
 * trigger carries button presses to the controller or passes them on as signals. close ends the
 * listening, and m_shown makes late callbacks do nothing.
 */
#include <pelvane/ui/details/page_state.hpp>

#include <pelvane/app/presentation.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QMetaObject>
#include <QTimer>

#include <algorithm>

namespace pelvane::ui::details {

namespace {

using models::TransferDetailSnapshot;
using models::TransferTask;
using S = models::TransferTaskStatus;

// Length of the speed history behind the sparkline; older samples drop out at the front.
constexpr qsizetype kMaxSamples = 40;

// indexOfMethod finds only normalized signatures, hence the conversion. A null object simply has
// no method.
bool has_method(QObject* object, const char* signature) {
    return object && object->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature)) >= 0;
}

// The page's text through the shell, which outlives the page.
void show_message(QObject* messages, const QString& text) {
    if (has_method(messages, "showSnackBar(QString)"))
        QMetaObject::invokeMethod(messages, "showSnackBar", Q_ARG(QString, text));
    else if (has_method(messages, "snackBar(QString,bool)"))
        QMetaObject::invokeMethod(messages, "snackBar", Q_ARG(QString, text), Q_ARG(bool, false));
}

}  // namespace

// Both models are children of this object and go away with it.
TransferDetailsState::TransferDetailsState(QObject* parent)
    : QObject(parent), m_queueModel(new DetailQueueModel(this)), m_actionModel(new ActionBarModel(this)) {}

TransferDetailsState::~TransferDetailsState() { close(); }

void TransferDetailsState::setTransferId(const QString& id) {
    // The id and the controller are fixed once started, because the subscription and the signal
    // connection were made for them.
    if (m_started || id == m_transferId) return;
    m_transferId = id;
    emit inputsChanged();
}

void TransferDetailsState::setController(shell::AppShellController* controller) {
    if (m_started || controller == m_controller) return;
    m_controller = controller;
    emit inputsChanged();
}

QObject* TransferDetailsState::controllerObject() const { return m_controller.data(); }
void TransferDetailsState::setControllerObject(QObject* controller) {
    setController(qobject_cast<shell::AppShellController*>(controller));
}

void TransferDetailsState::setPresentation(app::PresentationObject* presentation) {
    if (presentation == m_presentation) return;
    // Without this the former presentation would go on triggering refreshes. A new one may also
    // arrive after start: until there is one the text refreshes return early, and the refreshAll
    // below catches up.
    if (m_presentation) disconnect(m_presentation, nullptr, this, nullptr);
    m_presentation = presentation;
    // A new locale or device remark redraws every text.
    if (m_presentation) connect(m_presentation, &app::PresentationObject::changed, this, [this] { refreshAll(); });
    emit inputsChanged();
    if (m_started) refreshAll();
}

QObject* TransferDetailsState::presentationObject() const { return m_presentation.data(); }
void TransferDetailsState::setPresentationObject(QObject* presentation) {
    setPresentation(qobject_cast<app::PresentationObject*>(presentation));
}

void TransferDetailsState::setDesktop(QObject* desktop) {
    if (desktop == m_desktop) return;
    m_desktop = desktop;
    emit inputsChanged();
}

void TransferDetailsState::setMessages(QObject* messages) {
    if (messages == m_messages) return;
    m_messages = messages;
    emit inputsChanged();
}

void TransferDetailsState::setWindow(QQuickWindow* window) {
    if (window == m_window) return;
    m_window = window;
    emit inputsChanged();
}

void TransferDetailsState::setDesktopPlatform(bool desktop) {
    if (desktop == m_desktopPlatform) return;
    m_desktopPlatform = desktop;
    emit inputsChanged();
    // The platform decides whether a completed receive offers the reveal button.
    refreshActions();
}

void TransferDetailsState::setWidth(qreal width) {
    // qFuzzyCompare is of no use when one side is 0, so both sides are shifted by 1.
    if (qFuzzyCompare(width + 1, m_width + 1)) return;
    m_width = width;
    refreshLayout();
}

void TransferDetailsState::componentComplete() { start(); }

// Takes effect once. Without a controller it returns before setting m_started, so the inputs stay
// changeable and a later call can still succeed.
void TransferDetailsState::start() {
    if (m_started || !m_controller) return;
    m_started = true;
    m_shown = true;
    // 1. The task as the current snapshot has it.
    if (const auto& snapshot = m_controller->snapshot()) {
        for (const TransferTask& t : snapshot->transfers)
            if (t.transferId == m_transferId) {
                m_task = t;
                break;
            }
    }
    // 2. A transfer seen running starts its history with its live rate.
    if (m_task && m_task->status == S::transferring && m_task->bytesPerSecond >= 1)
        m_samples.values = QList<qint64>{m_task->bytesPerSecond};
    // 4. A page opened on a finished transfer never shows the sheet.
    if (m_task) {
        m_sawActiveStatus = !isFinished(m_task->status);
        m_peak = m_task->bytesPerSecond;
        emit taskChanged();
        emit speedSamplesChanged();
        emit peakChanged();
    }
    refreshAll();
    // 5. Listen, then subscribe (also without a task: it may appear later).
    connect(m_controller, &shell::AppShellController::changed, this, &TransferDetailsState::onControllerChanged);
    // Done last, so that a record delivered while listen is still running already finds the task
    // and its figures in place.
    subscribeDetails();
}

// May be called repeatedly, and the destructor calls it too. m_shown falls first, so whatever
// disconnecting or cancelling sets off is ignored.
void TransferDetailsState::close() {
    if (!m_shown) return;
    m_shown = false;
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    if (m_subscription) {
        auto subscription = std::move(m_subscription);
        subscription->cancel();
    }
}

// Replaces any running subscription and clears the closed flag, so the completion check waits for
// the new stream.
void TransferDetailsState::subscribeDetails() {
    if (!m_controller) return;
    if (m_subscription) {
        // Taken out of the member before it is cancelled, so a callback raised by the cancel no
        // longer counts as current.
        auto old = std::move(m_subscription);
        old->cancel();
    }
    setDetailClosed(false);
    auto stream = m_controller->watchTransferDetails(m_transferId);
    // Must be set before listen: the callbacks compare their stream with this member and would
    // otherwise discard a record that comes at once.
    m_subscription = stream;
    ++m_subscriptions;
    QPointer<TransferDetailsState> self(this);
    // Only the current subscription speaks: a replaced one was cancelled, but its last
    // callbacks may still be on their way through the one being delivered.
    auto current = [self, raw = stream.get()] { return self && self->m_shown && self->m_subscription.get() == raw; };
    // An error and a normal end are treated alike, since after either one no further record is
    // expected from this stream.
    stream->listen({[self, current](const TransferDetailSnapshot& d) {
                        if (current()) self->onDetail(d);
                    },
                    [self, current](const Failure&) {
                        if (current()) self->onDetailClosed();
                    },
                    [self, current] {
                        if (current()) self->onDetailClosed();
                    }});
}

// The record is stored before raisePeak, whose progress refresh already reads it. The sheet check
// comes last because this may be the record that reports the final item.
void TransferDetailsState::onDetail(const TransferDetailSnapshot& detail) {
    m_detail = detail;
    raisePeak(detail.peakBytesPerSecond);
    emit detailChanged();
    refreshDetailParts();
    maybeShowCompletionSheet();
}

// A stream that ends lets the sheet appear even if the last record did not count every item as
// done.
void TransferDetailsState::onDetailClosed() {
    setDetailClosed(true);
    maybeShowCompletionSheet();
}

void TransferDetailsState::setDetailClosed(bool closed) {
    if (closed == m_detailClosed) return;
    m_detailClosed = closed;
    emit detailClosedChanged();
}

void TransferDetailsState::onControllerChanged() {
    if (!m_shown) return;
    // The bar follows every notification (the busy flag), showing the last task it had.
    refreshActions();
    std::optional<TransferTask> found;
    if (const auto& snapshot = m_controller->snapshot())
        for (const TransferTask& t : snapshot->transfers)
            if (t.transferId == m_transferId) {
                found = t;
                break;
            }
    // A deleted or cleared record does not empty the page.
    if (!found) return;
    const std::optional<TransferTask> old = m_task;
    // Skips notifications that change nothing shown. The speed history therefore grows per changed
    // task, not per notification.
    if (old && sameShownFields(*old, *found)) return;
    m_task = found;
    emit taskChanged();
    const S status = found->status;
    if (!isFinished(status)) {
        m_sawActiveStatus = true;
        // A retried, resumed or restarted run gets a fresh stream and may show the sheet again.
        if (m_detailClosed || (old && old->status == S::failed)) {
            m_sheetScheduled = false;
            subscribeDetails();
        }
    }
    if (status == S::transferring) {
        raisePeak(found->bytesPerSecond);
        // Works on a copy; a 41st sample makes the list too long by 1, so the oldest one is
        // removed.
        QList<qint64> next = m_samples.values;
        next.push_back(found->bytesPerSecond);
        if (next.size() > kMaxSamples) next.remove(0, next.size() - kMaxSamples);
        installSamples(std::move(next));
    } else if ((status == S::awaitingAcceptance || status == S::preparing) && !m_samples.values.isEmpty()) {
        // A run that is being prepared again starts with an empty curve; paused and retrying keep
        // theirs.
        installSamples({});
    }
    refreshTaskParts();
    refreshActions();
    maybeShowCompletionSheet();
}

void TransferDetailsState::installSamples(QList<qint64> values) {
    // Callers hand over a list of its own (a detached copy or a new empty one): the sparkline
    // repaints because the list is another one.
    m_samples.values = std::move(values);
    emit speedSamplesChanged();
    refreshProgress();
}

// The page's peak only rises, and a retried run keeps the one already reached.
void TransferDetailsState::raisePeak(qint64 rate) {
    if (rate <= m_peak) return;
    m_peak = rate;
    emit peakChanged();
    refreshProgress();
}

// The sheet needs a page that saw the transfer active and a completed task that is neither text
// nor clipboard. Tasks and detail records arrive independently, so each handler calls this and
// whichever completes the conditions triggers it.
void TransferDetailsState::maybeShowCompletionSheet() {
    if (!m_shown || m_sheetScheduled || m_sheetVisible || !m_sawActiveStatus) return;
    if (!m_task || m_task->status != S::completed || m_task->isText || m_task->isClipboard) return;
    const bool all_reported =
        m_detail && m_detail->itemCount >= 1 && m_detail->completedItems >= m_detail->itemCount;
    // A completed task alone is not enough: either the record reports every item done, say 5 of 5,
    // or the stream has ended and nothing more will come.
    if (!m_detailClosed && !all_reported) return;
    // Set before the frame is awaited, so further updates do not queue a second sheet. Only a new
    // subscription for an active run clears it.
    m_sheetScheduled = true;
    const TransferTask captured = *m_task;
    QPointer<TransferDetailsState> self(this);
    // The latest task is preferred when the frame has passed; the captured copy only stands in for
    // a missing one.
    afterFrame([self, captured] {
        if (!self || !self->m_shown) return;
        self->presentCompletionSheet(self->m_task.value_or(captured), self->m_detail);
    });
}

void TransferDetailsState::afterFrame(std::function<void()> callback) {
    if (m_window) {
        // frameSwapped comes from the render thread; the callback runs here, once.
        connect(m_window, &QQuickWindow::frameSwapped, this, std::move(callback),
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        // An idle window may swap no frame by itself, so one is requested.
        m_window->update();
    } else {
        // Without a window the callback waits for the next turn of the event loop. With this as
        // context, it is dropped if the page is destroyed first.
        QTimer::singleShot(0, this, std::move(callback));
    }
}

// Keeps its own copies of task, record and peak: refreshAll can redraw the sheet for a new locale
// from them, while later task updates leave its numbers alone.
void TransferDetailsState::presentCompletionSheet(const TransferTask& task, const std::optional<TransferDetailSnapshot>& detail) {
    m_sheetVisible = true;
    m_sheetTask = task;
    m_sheetDetail = detail;
    m_sheetPeak = std::max(m_peak, detail ? detail->peakBytesPerSecond : qint64(0));
    if (m_presentation) {
        const QString peer = m_presentation->resolvedPeerName(task.peerId, task.peerName);
        m_sheet = sheetFigures(m_presentation->l10n(), m_presentation->formats(), task, detail, m_sheetPeak,
                               m_desktopPlatform, peer);
    }
    // The figures are announced before the request, so whoever opens the sheet finds them ready.
    emit sheetChanged();
    if (!isSignalConnected(QMetaMethod::fromSignal(&TransferDetailsState::completionSheetRequested))) {
        // Nothing can show it: it counts as closed without an answer.
        completionSheetClosed(QVariant());
        return;
    }
    emit completionSheetRequested();
}

void TransferDetailsState::completionSheetClosed(const QVariant& result) {
    if (!m_sheetVisible) return;
    m_sheetVisible = false;
    emit sheetChanged();
    // Only a real bool that is true closes the page. An invalid value, or another type that toBool
    // would convert, just dismisses the sheet.
    if (m_shown && result.metaType() == QMetaType::fromType<bool>() && result.toBool()) emit closeRequested();
}

// The number comes from outside, so it must match a button that is in the current rows and
// enabled. A press that arrives after the bar has changed is ignored.
void TransferDetailsState::trigger(int action) {
    if (!m_shown || !m_task || !m_controller) return;
    const auto which = static_cast<BarAction>(action);
    bool found = false;
    for (const auto& row : m_actions)
        for (const BarButton& b : row)
            if (b.action == which && b.enabled) found = true;
    if (!found) return;
    // A copy, so a change notification during the controller call cannot replace the argument in
    // use.
    const TransferTask task = *m_task;
    switch (which) {
    case BarAction::resume: m_controller->control(task, models::TransferControlAction::resume); break;
    case BarAction::pause: m_controller->control(task, models::TransferControlAction::pause); break;
    case BarAction::cancelTask:
    // Cancelling only asks for confirmation here; confirmCancel sends the command.
    case BarAction::cancel: emit confirmCancelRequested(); break;
    case BarAction::minimize:
    case BarAction::done:
    case BarAction::backHome: emit closeRequested(); break;
    case BarAction::reveal: revealCompletedFolder(); break;
    case BarAction::retry: m_controller->retry(task); break;
    case BarAction::compressAndSend: m_controller->retryWithLinkPolicy(task, true); break;
    case BarAction::skipLinksAndSend: m_controller->retryWithLinkPolicy(task, false); break;
    case BarAction::viewDiagnostics: emit diagnosticsRequested(); break;
    }
}

// Acts on the task as it stands when the answer comes, which may be newer than the one the
// question was asked about.
void TransferDetailsState::confirmCancel() {
    if (!m_task || !m_controller) return;
    m_controller->control(*m_task, models::TransferControlAction::cancel);
}

void TransferDetailsState::revealCompletedFolder() {
    if (!m_task || !m_controller) return;
    // What follows may finish after the page has gone (the sheet's reveal closes it): it holds
    // on to the controller, the gateway and the shell, not to the page.
    QPointer<QObject> messages = m_messages;
    // Without a desktop gateway the shell is asked to reveal the transfer by id, provided it has
    // such a method.
    if (!m_desktop) {
        if (has_method(messages, "revealTransfer(QString)"))
            QMetaObject::invokeMethod(messages, "revealTransfer", Q_ARG(QString, m_task->transferId));
        return;
    }
    QPointer<QObject> desktop = m_desktop;
    // Fetched now because the callback may run after the page, and its access to the presentation,
    // is gone.
    const QString unavailable =
        m_presentation ? app::qstr(m_presentation->l10n().recordRevealUnavailable()) : QString();
    m_controller->transferRevealPath(*m_task, [desktop, messages, unavailable](Outcome<QString> path) {
        // A failed or empty path shows the message; a gateway that has gone in the meantime ends
        // the request silently.
        if (!path.ok() || path.value().isEmpty() || !desktop) {
            if (!path.ok() || path.value().isEmpty()) show_message(messages, unavailable);
            return;
        }
        // Host-side failures are the gateway's to swallow.
        QMetaObject::invokeMethod(desktop, "revealPath", Q_ARG(QString, path.value()));
    });
}

void TransferDetailsState::refreshAll() {
    refreshTaskParts();
    refreshActions();
    // Redraws the sheet from its kept copies, so a new locale changes the wording but not the
    // figures behind it.
    if (m_sheetTask && m_presentation) {
        const QString peer = m_presentation->resolvedPeerName(m_sheetTask->peerId, m_sheetTask->peerName);
        SheetFigures next = sheetFigures(m_presentation->l10n(), m_presentation->formats(), *m_sheetTask, m_sheetDetail,
                                         m_sheetPeak, m_desktopPlatform, peer);
        if (!(next == m_sheet)) {
            m_sheet = next;
            emit sheetChanged();
        }
    }
}

void TransferDetailsState::refreshTaskParts() {
    refreshDetailParts();
    refreshProgress();
}

// Layout and rows come before the guard because they handle a missing task themselves: the layout
// falls back to narrow and the rows become empty.
void TransferDetailsState::refreshDetailParts() {
    refreshLayout();
    refreshQueueRows();
    if (!m_task || !m_presentation) return;
    const auto& l10n = m_presentation->l10n();
    HeaderFigures header = headerFigures(l10n, *m_task, m_detail);
    if (!(header == m_header)) {
        m_header = header;
        emit headerChanged();
    }
    FailureFigures failure = failureFigures(l10n, m_presentation->formats(), *m_task, m_detail);
    if (!(failure == m_failure)) {
        m_failure = failure;
        emit failureChanged();
    }
    QueueHeaderFigures queue = queueFigures(l10n, *m_task, m_detail);
    if (!(queue == m_queue)) {
        m_queue = queue;
        emit queueChanged();
    }
    refreshProgress();
}

void TransferDetailsState::refreshProgress() {
    if (!m_task || !m_presentation) return;
    ProgressFigures progress = progressFigures(m_presentation->l10n(), m_presentation->formats(), *m_task,
                                               cardPeakRate(m_peak, m_detail, *m_task));
    if (progress == m_progress) return;
    m_progress = progress;
    emit progressChanged();
}

// Depends on both the width and the item count, so a record that arrives later can switch the
// layout without a resize.
void TransferDetailsState::refreshLayout() {
    const bool wide = m_task && useWideLayout(m_width, layoutItemCount(*m_task, m_detail));
    if (wide == m_wide) return;
    m_wide = wide;
    emit layoutChanged();
}

// Runs on every controller notification, so equal rows stop here and the model is left alone.
void TransferDetailsState::refreshActions() {
    if (!m_task || !m_presentation) return;
    BarRows rows = actionBarRows(m_presentation->l10n(), *m_task, m_controller && m_controller->busy(), m_desktopPlatform);
    if (rows == m_actions) return;
    // trigger checks presses against m_actions, so it is replaced before the model and the signal
    // show the new bar.
    m_actions = std::move(rows);
    m_actionModel->setRows(m_actions);
    emit actionsChanged();
}

// Builds every row anew and leaves it to setRows to find what changed. Without a task or a record
// the list is empty, which clears the queue.
void TransferDetailsState::refreshQueueRows() {
    if (!m_presentation) return;
    QList<QueueRow> rows;
    if (m_task && m_detail) {
        rows.reserve(m_detail->items.size());
        for (const auto& item : m_detail->items)
            rows.push_back(queueRow(m_presentation->l10n(), m_presentation->formats(), item, m_task->status, m_task->direction));
    }
    m_queueModel->setRows(std::move(rows));
}

}  // namespace pelvane::ui::details
