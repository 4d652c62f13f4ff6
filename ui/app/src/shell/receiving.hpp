#pragma once
// Incoming offers and file conflicts: the prompt queue over the window, the answers from a
// card or a prompt, and the desktop notifications of incoming transfers. GUI thread.

#include <pelvane/app/prompt_queue.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QObject>

class QQuickWindow;

namespace pelvane::app::shell {

struct ShellContext;

class ReceivingController : public QObject {
    Q_OBJECT
public:
    explicit ReceivingController(ShellContext& context, QObject* parent = nullptr);
    ~ReceivingController() override;

    PromptQueue& prompts() { return *prompts_; }
    const PromptQueue& prompts() const { return *prompts_; }

    void acceptIncoming(const QString& offerId, bool fromPrompt);
    void rejectIncoming(const QString& offerId, bool fromPrompt);
    void blockIncoming(const QString& offerId, bool fromPrompt);
    void decideConflict(const QString& conflictId, int decision, bool fromPrompt);
    void handleIncomingNotification(const ui::models::IncomingNotificationEvent& event);

signals:
    void openPrompt(const QString& queueKey, int kind, const QString& id, int serial);
    void closePrompt(const QString& queueKey);
    void tabRequested(int tab);
    void detailsWanted(const QString& transferId);

private:
    void decideOffer(const QString& offerId, ui::models::IncomingAction action, bool fromPrompt);
    QList<IncomingPrompt> pendingPrompts() const;

    ShellContext& ctx_;
    PromptQueue* prompts_;
};

}  // namespace pelvane::app::shell
