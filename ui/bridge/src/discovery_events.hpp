#pragma once
// The queue of host discovery events: the newest event per key (a service instance, or the
// event type for "status" and "networkChanged"), at most 512 pending, handled one at a time
// in queue order.

#include <pelvane/channels/value.hpp>

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelvane::ui::bridge {

class DiscoveryEvents {
public:
    static constexpr std::size_t kMaxPending = 512;
    static constexpr qsizetype kMaxInstanceLength = 1024;

    using Handler = std::function<void(const channels::Value& event, std::function<void()> handled)>;
    using Reporter = std::function<void(const QString& code)>;

    DiscoveryEvents(Handler handler, Reporter reporter)
        : m_handler(std::move(handler)), m_reporter(std::move(reporter)) {}

    // `drained` runs when the queue has drained (at once, queued, when the event was not queued).
    void add(const channels::Value& event, std::function<void()> drained);
    std::size_t pending() const { return m_pending.size(); }

private:
    void drainNext();
    void finishLater(std::function<void()> fn);

    Handler m_handler;
    Reporter m_reporter;
    std::vector<std::pair<std::string, channels::Value>> m_pending;  // oldest first
    bool m_draining = false;
    std::vector<std::function<void()>> m_waiters;
    QObject m_context;
};

}  // namespace pelvane::ui::bridge
