/*
 * Carries incoming offers and conflicts from the snapshot to prompts, and the user's decisions
 * back to the shell controller. The prompt queue pulls its entries from pendingPrompts() and asks
 * for prompts to open or close through signals. Accept, reject and block all meet in
 * decideOffer(), while conflicts take a similar path of their own. A decision refused while
 * another command was running makes the queue forget its key, so the prompt can return.
 * Notifications are handled apart from the queue.
 */
#include "receiving.hpp"

#include "shell_context.hpp"

#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/desktop/notification_gateway.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QPointer>

namespace pelvane::app::shell {

using namespace ui::models;

ReceivingController::ReceivingController(ShellContext& context, QObject* parent) : QObject(parent), ctx_(context) {
    // The queue is this object's child: its two callbacks never outlive it.
    prompts_ = new PromptQueue([this] { return pendingPrompts(); }, [this] { return ctx_.shown; }, this);
    connect(prompts_, &PromptQueue::openPrompt, this, &ReceivingController::openPrompt);
    connect(prompts_, &PromptQueue::closePrompt, this, &ReceivingController::closePrompt);
}

ReceivingController::~ReceivingController() = default;

// Builds the list afresh from the current snapshot, offers first and then conflicts: two offers
// and one conflict give three entries with the conflict last. Without a snapshot the list is
// empty.
QList<IncomingPrompt> ReceivingController::pendingPrompts() const {
    QList<IncomingPrompt> out;
    const auto& snapshot = ctx_.controller().snapshot();
    if (!snapshot) return out;
    for (const auto& o : snapshot->pendingOffers) out.push_back({IncomingPrompt::Kind::offer, o.transferId});
    for (const auto& c : snapshot->conflicts) out.push_back({IncomingPrompt::Kind::conflict, c.conflictId});
    return out;
}

void ReceivingController::decideOffer(const QString& offerId, IncomingAction action, bool fromPrompt) {
    const auto o = ctx_.offer(offerId);
    // The offer may have been withdrawn or settled since the view showed it, in which case nothing
    // is decided.
    if (!o) return;
    const QString key = IncomingPrompt{IncomingPrompt::Kind::offer, offerId}.queueKey();
    if (fromPrompt) prompts_->closeActive();
    const ConflictPolicy policy =
        ctx_.s.receivePreferences ? ctx_.s.receivePreferences->conflictPolicy() : ConflictPolicy::ask;
    // Read before the command is sent, because by the time the answer comes the busy state no
    // longer tells why it was refused.
    const bool was_busy = ctx_.controller().busy();
    QPointer<ReceivingController> self(this);
    // The offer is captured by value, since the snapshot it came from may have changed when the
    // answer arrives.
    ctx_.controller().decideIncoming(*o, action, policy, [self, o = *o, action, key, was_busy, fromPrompt](bool ok) {
        if (!self) return;
        // Refused because another command ran: the prompt may show again.
        if (!ok && was_busy && fromPrompt) self->prompts_->forget(key);
        // Details are wanted only for accepted file transfers. Text and clipboard offers are left
        // out, and so is an answer that comes while the shell is hidden.
        if (ok && action == IncomingAction::accept && self->ctx_.shown && !o.isText && !o.isClipboard)
            emit self->detailsWanted(o.transferId);
    });
}

void ReceivingController::acceptIncoming(const QString& offerId, bool fromPrompt) {
    if (fromPrompt) {
        prompts_->closeActive();
        emit tabRequested(AppShell::receive);
    }
    // Acceptance waits for the notification step and goes ahead only if that step answers true.
    // The offer is looked up again in decideOffer(), so one that vanished meanwhile is ignored.
    ctx_.prepareTransferNotifications([this, offerId, fromPrompt](bool go) {
        if (go) decideOffer(offerId, IncomingAction::accept, fromPrompt);
    });
}

void ReceivingController::rejectIncoming(const QString& offerId, bool fromPrompt) {
    decideOffer(offerId, IncomingAction::reject, fromPrompt);
}

void ReceivingController::blockIncoming(const QString& offerId, bool fromPrompt) {
    decideOffer(offerId, IncomingAction::block, fromPrompt);
}

void ReceivingController::decideConflict(const QString& conflictId, int decision, bool fromPrompt) {
    const auto request = ctx_.conflict(conflictId);
    if (!request) return;
    if (fromPrompt) prompts_->closeActive();
    // The key combines kind and id, in the same form the queue's own entries use, so forget()
    // finds this prompt.
    const QString key = IncomingPrompt{IncomingPrompt::Kind::conflict, conflictId}.queueKey();
    const bool was_busy = ctx_.controller().busy();
    QPointer<ReceivingController> self(this);
    ctx_.controller().decideConflict(*request, static_cast<ConflictDecision>(decision),
                                     [self, key, was_busy, fromPrompt](bool ok) {
                                         // A refusal while the controller was idle leaves the key
                                         // in place, so the prompt isn't brought back for it.
                                         if (self && !ok && was_busy && fromPrompt) self->prompts_->forget(key);
                                     });
}

void ReceivingController::handleIncomingNotification(const IncomingNotificationEvent& event) {
    auto* notifications = ctx_.s.notifications;
    if (!ctx_.shown || !notifications) return;
    // Cancelling needs only the transfer id, so it returns before any name or text is prepared.
    if (event.kind == IncomingNotificationKind::cancel) return notifications->cancelIncoming(event.transferId);
    const auto& l10n = ctx_.l10n();
    // Device preferences may replace the name the peer sent; without them that name is used as it
    // came.
    const QString resolved = ctx_.s.devicePreferences
                                 ? ctx_.s.devicePreferences->resolveName(event.peerId, event.peerName)
                                 : event.peerName;
    // The name is passed through displaySafeText() after it is resolved, so this covers a name
    // from the preferences as well as one from the peer.
    const std::string name = notificationSenderName(l10n, ui::desktop::displaySafeText(resolved)).toStdString();
    // A count of 0 or less becomes 1, so the text never speaks of zero files.
    const qint64 count = std::max<qint64>(1, event.itemCount);
    QString title, body;
    if (event.kind == IncomingNotificationKind::offer) {
        title = ctx_.text(l10n.incomingNotificationTitle());
        body = qstr(event.isText ? l10n.incomingNotificationTextBody(name) : l10n.incomingNotificationFilesBody(name, count));
    } else {
        title = ctx_.text(l10n.incomingAutoReceiveNotificationTitle());
        body = qstr(l10n.incomingAutoReceiveNotificationFilesBody(name, count));
    }
    // Shown under the transfer id, the same id a later cancel event uses to withdraw it.
    notifications->showIncoming(event.transferId, title, body);
}

}  // namespace pelvane::app::shell
