/*
 * Decides when to offer an update, runs the update the user asks for, and requests a store review
 * some time after a completed transfer. start() connects to the controller and the update service,
 * and stop() undoes this; the review and update services may each be absent. dialog_open_ allows
 * one update dialog at a time and also holds back the review request, until updateDialogEnded()
 * clears it. The review request waits on a one-shot timer.
 */
#include "update_review.hpp"

#include "shell_context.hpp"

#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/updates/store_review.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <QPointer>
#include <QTimer>

namespace pelvane::app::shell {

UpdateReviewController::UpdateReviewController(ShellContext& context, std::function<bool()> windowFree,
                                               QObject* parent)
    : QObject(parent), ctx_(context), window_free_(std::move(windowFree)) {}

UpdateReviewController::~UpdateReviewController() = default;

void UpdateReviewController::start() {
    auto* c = ctx_.s.controller;
    if (auto* review = ctx_.s.review) {
        connect(c, &ui::shell::AppShellController::transferCompleted, this, &UpdateReviewController::onTransferCompleted);
        connect(c, &ui::shell::AppShellController::transferFailed, this, [this, review] {
            // A failed transfer cancels a review request that is still waiting on the timer.
            if (review_timer_) review_timer_->stop();
            review->recordFailedTransfer();
        });
    }
    if (auto* updates = ctx_.s.updates) {
        QPointer<UpdateReviewController> self(this);
        updates->setTransferActive([self] { return self && self->ctx_.transferActive(); });
        // Connected before initialize(), so a change signalled during it is not missed.
        connect(updates, &ui::updates::UpdateController::changed, this, &UpdateReviewController::handleUpdateChange);
        updates->initialize();
    }
}

void UpdateReviewController::stop() {
    disconnect(ctx_.s.controller, nullptr, this, nullptr);
    if (ctx_.s.updates) {
        disconnect(ctx_.s.updates, nullptr, this, nullptr);
        ctx_.s.updates->setTransferActive({});
    }
    if (review_timer_) review_timer_->stop();
}

void UpdateReviewController::handleUpdateChange() {
    auto* u = ctx_.s.updates;
    // Runs once, and ahead of the test below, so a hidden page or an open dialog does not delay
    // it.
    if (ctx_.s.review && !review_initialized_ && u->available() && u->storeChannel()) {
        review_initialized_ = true;
        ctx_.s.review->initialize();
    }
    // Tested before a prompt is taken, so none is used up while it cannot be shown.
    if (dialog_open_ || !ctx_.shown) return;
    bool ready = false;
    // An available update goes first; a ready one is tried only when there is none.
    if (!u->takeAvailablePrompt()) {
        if (!u->takeReadyPrompt()) return;
        ready = true;
    }
    dialog_open_ = true;
    emit dialogOpenChanged();
    emit updateDialogRequested(ready);
}

void UpdateReviewController::updateDialogEnded(bool postpone) {
    // A repeated end is ignored, so one dialog postpones at most once.
    if (!dialog_open_) return;
    dialog_open_ = false;
    emit dialogOpenChanged();
    if (postpone && ctx_.s.updates) ctx_.s.updates->postpone();
}

void UpdateReviewController::showUpdateError() {
    auto* u = ctx_.s.updates;
    if (!ctx_.shown || !u || u->error().isEmpty()) return;
    const QString key = ui::updates::UpdateController::errorMessageKey(u->error());
    // A missing table or property leaves the variant invalid, and the key itself is then shown.
    const QVariant text = ctx_.s.strings ? ctx_.s.strings->property(key.toUtf8().constData()) : QVariant();
    emit snackBar(text.isValid() ? text.toString() : key, true);
}

void UpdateReviewController::runUpdateAction() {
    auto* u = ctx_.s.updates;
    if (!u || !u->hasNotice()) return;
    QPointer<UpdateReviewController> self(this);
    // A website build that can update itself downloads here; one that cannot goes to the store
    // page.
    const bool to_store = u->storeChannel() || (u->websiteChannel() && !u->canSelfUpdate());
    if (to_store) {
        u->openStore(false, [self](bool opened) {
            if (opened || !self || !self->ctx_.shown || !self->ctx_.s.strings) return;
            const QString key = ui::updates::UpdateController::storeOpenFailedKey(false);
            emit self->snackBar(self->ctx_.s.strings->property(key.toUtf8().constData()).toString(), true);
        });
        return;
    }
    if (ctx_.s.strings) emit snackBar(ctx_.s.strings->property("updateDownloading").toString(), true);
    // showUpdateError() stays silent when the error is empty, so one callback serves success and
    // failure.
    u->downloadAndInstall([self] {
        if (self) self->showUpdateError();
    });
}

void UpdateReviewController::restartToUpdate() {
    if (!ctx_.s.updates) return;
    QPointer<UpdateReviewController> self(this);
    ctx_.s.updates->install([self] {
        if (self) self->showUpdateError();
    });
}

void UpdateReviewController::onTransferCompleted() {
    QPointer<UpdateReviewController> self(this);
    ctx_.s.review->recordCompletedTransfer([self] {
        if (!self || !self->ctx_.shown || !self->ctx_.s.review->isEligibleToPrompt()) return;
        if (!self->review_timer_) {
            self->review_timer_ = new QTimer(self);
            self->review_timer_->setSingleShot(true);
            connect(self->review_timer_, &QTimer::timeout, self, [self] {
                if (!self->ctx_.shown) return;
                self->ctx_.s.review->maybeRequestReview(
                    [self] { return self && self->canPresentStoreReview(); }, [](bool) {});
            });
        }
        // Starting a running timer begins the delay again: completions at 0 and half a delay give
        // one request, at one and a half.
        self->review_timer_->start(self->ctx_.s.reviewDelay);
    });
}

bool UpdateReviewController::canPresentStoreReview() const {
    if (!ctx_.shown) return false;
    // No recorded state yet counts as active.
    if (ctx_.appState && *ctx_.appState != Qt::ApplicationActive) return false;
    if (ctx_.transferActive()) return false;
    if (ctx_.s.updates && ctx_.s.updates->action() == ui::updates::UpdateAction::required) return false;
    return !dialog_open_ && window_free_();
}

}  // namespace pelvane::app::shell
