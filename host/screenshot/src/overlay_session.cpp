/*
 * Runs one screenshot selection across the screens: each gets a frameless panel filled by an
 * overlay view, and the first outcome ends the session. The views report through callbacks, which
 * move the keyboard and hint between screens or call finish(). keyEntry_ names the entry holding
 * the keyboard, and makeKey() is where it passes from one panel to another. finish() closes the
 * panels before it delivers the outcome, but they are deleted only with the session.
 */
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/overlay_session.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include <QCursor>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

namespace pelvane::host::screenshot {

namespace {

constexpr int grabRetryMs = 20;
constexpr int grabAttempts = 100;

}  // namespace

ScreenshotOverlayPanel::ScreenshotOverlayPanel(const QRect& frame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                           Qt::NoDropShadowWindowHint) {
    // close() must not delete the panel; the session does that itself.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(QStringLiteral("Pelvane screenshot"));
    setGeometry(frame);
}

// Released here while the window handle still exists; the QWidget destructor takes it away.
ScreenshotOverlayPanel::~ScreenshotOverlayPanel() { setKeyboardGrab(false); }

void ScreenshotOverlayPanel::setKeyboardGrab(bool grab) {
    // Remembers the wish apart from the result, so a retry still pending after a release finds
    // nothing to do.
    grabWanted_ = grab;
    if (!grab) {
        if (grabHeld_ && windowHandle())
            windowHandle()->setKeyboardGrabEnabled(false);
        grabHeld_ = false;
        return;
    }
    grabAttempts_ = 0;
    tryGrab();
}

void ScreenshotOverlayPanel::tryGrab() {
    if (!grabWanted_ || grabHeld_)
        return;
    if (isVisible() && windowHandle())
        grabHeld_ = windowHandle()->setKeyboardGrabEnabled(true);
    // Only X11 refuses a grab for a window that is not mapped yet; elsewhere one try answers.
    if (!grabHeld_ && QGuiApplication::platformName() == QLatin1String("xcb") && ++grabAttempts_ < grabAttempts)
        QTimer::singleShot(grabRetryMs, this, &ScreenshotOverlayPanel::tryGrab);
}

ScreenshotOverlaySession::ScreenshotOverlaySession(QList<CapturedScreen> screens, Completion completion,
                                                   AnnotationToolSettingsStore& styleStore, QObject* parent)
    : QObject(parent), completion_(std::move(completion)) {
    if (screens.isEmpty()) {
        // Queued so that the completion does not run inside the constructor, before the caller has
        // the session.
        QMetaObject::invokeMethod(
            this, [this] { finish(OverlayOutcome::failed(QStringLiteral("no_display"))); }, Qt::QueuedConnection);
        return;
    }
    const QPoint pointer = QCursor::pos();
    int start = -1;
    // The panels are deleted later than the session, so the callbacks hold a guarded pointer and
    // do nothing once it is gone.
    QPointer<ScreenshotOverlaySession> self(this);
    for (const CapturedScreen& screen : screens) {
        OverlayCallbacks callbacks;
        callbacks.onBeginSelection = [self](ScreenshotOverlayView* view) {
            if (self)
                self->clearOtherSelections(view);
        };
        callbacks.onMouseMovedInView = [self](ScreenshotOverlayView* view) {
            if (self)
                self->handleMouseMoved(view);
        };
        callbacks.onConfirmClipboard = [self](const QImage& image) {
            if (self)
                self->finish(OverlayOutcome::confirmedClipboard(image));
        };
        callbacks.onConfirmSaveAs = [self](const QImage& image) {
            if (self)
                self->finish(OverlayOutcome::confirmedSaveAs(image));
        };
        callbacks.onCancel = [self] {
            if (self)
                self->finish(OverlayOutcome::cancelled());
        };
        callbacks.onFail = [self](const QString& code) {
            if (self)
                self->finish(OverlayOutcome::failed(code));
        };
        const bool containsPointer = screen.frame.contains(pointer);
        auto* panel = new ScreenshotOverlayPanel(screen.frame);
        auto* view = new ScreenshotOverlayView(screen.image, screen.windowRects, containsPointer, std::move(callbacks),
                                               screen.frame.size(), styleStore, panel);
        panel->show();
        panel->raise();
        entries_.push_back(Entry{screen, panel, view});
        if (containsPointer)
            start = int(entries_.size()) - 1;
    }
    // With the pointer on none of the screens, the first one takes the keyboard and the hint.
    if (start < 0)
        start = 0;
    ScreenshotOverlayView* view = entries_[start].view;
    view->setShowHint(true);
    makeKey(start);
    // Shows the hovered window and the loupe at once, without waiting for the first mouse move.
    const QPointF local = view->mapFromGlobal(QPointF(pointer));
    if (rectContains(view->bounds(), local))
        view->updateHover(local);
}

ScreenshotOverlaySession::~ScreenshotOverlaySession() {
    closePanels();
    for (const QPointer<ScreenshotOverlayPanel>& panel : closed_) {
        // Deferred to the event loop, because the session may be destroyed from a completion that
        // a view's own callback set off.
        if (panel)
            panel->deleteLater();
    }
}

// Null for an index out of range, including the -1 of keyEntry_, and for a view that has since
// been deleted.
ScreenshotOverlayView* ScreenshotOverlaySession::view(int index) const {
    return index >= 0 && index < entryCount() ? entries_[index].view.data() : nullptr;
}

ScreenshotOverlayPanel* ScreenshotOverlaySession::panel(int index) const {
    return index >= 0 && index < entryCount() ? entries_[index].panel.data() : nullptr;
}

void ScreenshotOverlaySession::cancel() { finish(OverlayOutcome::cancelled()); }

void ScreenshotOverlaySession::finish(OverlayOutcome outcome) {
    // Closing the panels or a second callback can lead back here; only the first outcome counts.
    if (finished_)
        return;
    finished_ = true;
    // Moved to a local, so the function survives if the session is deleted while it runs.
    Completion completion = std::exchange(completion_, nullptr);
    closePanels();
    // The owner may drop this session inside the completion; nothing here runs after it.
    if (completion)
        completion(outcome);
}

void ScreenshotOverlaySession::makeKey(int index) {
    // The old panel lets go of the keyboard before the new one asks for it.
    if (keyEntry_ != index) {
        if (ScreenshotOverlayPanel* previous = panel(keyEntry_))
            previous->setKeyboardGrab(false);
    }
    keyEntry_ = index;
    ScreenshotOverlayPanel* key = panel(index);
    if (!key)
        return;
    key->activateWindow();
    key->setKeyboardGrab(true);
    if (ScreenshotOverlayView* view = this->view(index))
        view->setFocus(Qt::OtherFocusReason);
}

// Keeps the selection on one screen at a time: the view where one begins takes the keyboard, the
// others lose theirs.
void ScreenshotOverlaySession::clearOtherSelections(ScreenshotOverlayView* except) {
    for (int i = 0; i < entryCount(); ++i) {
        ScreenshotOverlayView* view = entries_[i].view;
        if (!view)
            continue;
        if (view == except)
            makeKey(i);
        else
            view->clearSelectionAndHideHint();
    }
}

void ScreenshotOverlaySession::handleMouseMoved(ScreenshotOverlayView* moved) {
    // Once a selection is established on some screen, moving to another must not take the keyboard
    // or hint away from it.
    for (const Entry& entry : entries_) {
        if (entry.view && entry.view->hasEstablishedSelection())
            return;
    }
    for (int i = 0; i < entryCount(); ++i) {
        ScreenshotOverlayView* view = entries_[i].view;
        if (!view)
            continue;
        if (view == moved) {
            view->setShowHint(true);
            if (keyEntry_ != i)
                makeKey(i);
        } else {
            view->setShowHint(false);
            view->clearHoveredWindowRect();
            view->magnifierView()->hide();
        }
    }
}

void ScreenshotOverlaySession::closePanels() {
    // Emptied before any panel is touched, so code re-entered from hide() or close() finds no
    // entries.
    std::vector<Entry> taken = std::exchange(entries_, {});
    keyEntry_ = -1;
    for (Entry& entry : taken) {
        if (!entry.panel)
            continue;
        entry.panel->setKeyboardGrab(false);
        entry.panel->hide();
        entry.panel->close();
        // Kept for the destructor, since the view that reported the outcome may still be on the
        // call stack.
        closed_.push_back(entry.panel);
    }
}

}  // namespace pelvane::host::screenshot
