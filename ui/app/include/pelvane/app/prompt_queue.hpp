#pragma once
// The incoming prompt queue: every offer and name conflict waiting for the user is shown as
// one modal prompt at a time, each at most once while it stays pending, offers first. Changes
// are synchronised once per drawn frame. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class QQuickWindow;

namespace pelvane::app {

struct IncomingPrompt {
    enum class Kind { offer, conflict };
    Kind kind = Kind::offer;
    QString id;
    QString queueKey() const { return (kind == Kind::offer ? QStringLiteral("offer:") : QStringLiteral("conflict:")) + id; }
    friend bool operator==(const IncomingPrompt&, const IncomingPrompt&) = default;
};

class PromptQueue : public QObject {
    Q_OBJECT

public:
    // `pending` answers the prompts of the current snapshot in order (offers awaiting a
    // decision, then conflicts); `shown` whether the page is shown.
    PromptQueue(std::function<QList<IncomingPrompt>()> pending, std::function<bool()> shown, QObject* parent = nullptr);

    // Synchronisations wait for this window's next drawn frame; without one, for the next turn
    // of the event loop.
    void setWindow(QQuickWindow* window);

    // Asks for one synchronisation after the current frame; any number of calls before it
    // collapse into one.
    void schedule();
    // Runs a synchronisation now.
    void sync();

    const std::optional<IncomingPrompt>& active() const { return active_; }
    const QSet<QString>& shownKeys() const { return shown_keys_; }

    // The active prompt's own actions close it before they send their decision.
    void closeActive();
    // A prompt's dialog ended by any way; only the active prompt's own dialog counts (a new
    // dialog for the same key may be active by then).
    void dialogEnded(int serial);
    // A decision from a prompt that the controller refused because another command ran: the
    // prompt comes back instead of waiting unanswered for the offer's timeout.
    void forget(const QString& queueKey);

signals:
    // `serial` names this opening of the prompt.
    void openPrompt(const QString& queueKey, int kind, const QString& id, int serial);
    void closePrompt(const QString& queueKey);

private:
    std::function<QList<IncomingPrompt>()> pending_;
    std::function<bool()> shown_;
    QPointer<QQuickWindow> window_;
    bool scheduled_ = false;
    QSet<QString> shown_keys_;
    std::optional<IncomingPrompt> active_;
    int serial_ = 0;
    int active_serial_ = 0;
};

}  // namespace pelvane::app
