/*
 * Shows pending prompts one at a time, and each key once while it stays pending, unless forget()
 * clears it. Calls to schedule() collapse into a single sync(), which follows the next frame when
 * the window is exposed and otherwise comes from a timer. sync() closes the active prompt once it
 * is no longer pending, then opens the first one not yet shown.
 */
#include <pelvane/app/prompt_queue.hpp>

#include <QQuickWindow>
#include <QTimer>

namespace pelvane::app {

PromptQueue::PromptQueue(std::function<QList<IncomingPrompt>()> pending, std::function<bool()> shown, QObject* parent)
    : QObject(parent), pending_(std::move(pending)), shown_(std::move(shown)) {}

void PromptQueue::setWindow(QQuickWindow* window) {
    if (window_) disconnect(window_, nullptr, this, nullptr);
    window_ = window;
    if (window)
        connect(window, &QQuickWindow::frameSwapped, this, [this] {
            if (scheduled_) QTimer::singleShot(0, this, &PromptQueue::sync);
        }, Qt::QueuedConnection);
}

void PromptQueue::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    if (window_ && window_->isExposed()) {
        window_->update();  // make sure a frame comes
    } else {
        QTimer::singleShot(0, this, &PromptQueue::sync);
    }
}

void PromptQueue::sync() {
    if (!scheduled_) return;
    scheduled_ = false;
    if (!shown_()) return;
    const QList<IncomingPrompt> pending = pending_();
    QSet<QString> keys;
    for (const auto& p : pending) keys.insert(p.queueKey());
    if (active_) {
        if (keys.contains(active_->queueKey())) return;
        closeActive();
        // closeActive() has just scheduled another pass, but this one already does its work.
        scheduled_ = false;  // this pass goes on
    }
    // Keys no longer pending are dropped, so a prompt that comes back is shown again.
    shown_keys_.intersect(keys);
    for (const auto& p : pending) {
        const QString key = p.queueKey();
        if (shown_keys_.contains(key)) continue;
        shown_keys_.insert(key);
        active_ = p;
        active_serial_ = ++serial_;
        emit openPrompt(key, static_cast<int>(p.kind), p.id, active_serial_);
        return;
    }
}

void PromptQueue::closeActive() {
    if (!active_) return;
    const QString key = active_->queueKey();
    // Cleared before closePrompt goes out, so a dialogEnded() raised by that signal finds nothing
    // active.
    active_.reset();
    schedule();
    emit closePrompt(key);
}

void PromptQueue::dialogEnded(int serial) {
    // A late end from an earlier dialog carries an old serial and must not clear the current one.
    if (!active_ || active_serial_ != serial) return;
    active_.reset();
    schedule();
}

void PromptQueue::forget(const QString& queueKey) {
    shown_keys_.remove(queueKey);
    schedule();
}

}  // namespace pelvane::app
