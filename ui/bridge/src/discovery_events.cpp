/*
 * Merges bursts of discovery events by key and hands them to the handler through queued calls.
 * m_draining stays true from the first scheduled drain until the list is found empty, so a single
 * chain runs; the handler must call its callback once per event to keep it going.
 */
#include "discovery_events.hpp"

#include <QMetaObject>

#include <algorithm>

namespace pelvane::ui::bridge {

void DiscoveryEvents::finishLater(std::function<void()> fn) {
    // With m_context as receiver, Qt drops calls still queued when this object is destroyed.
    if (fn) QMetaObject::invokeMethod(&m_context, std::move(fn), Qt::QueuedConnection);
}

void DiscoveryEvents::add(const channels::Value& event, std::function<void()> drained) {
    if (!event.asMap()) {
        finishLater(std::move(drained));
        return;
    }
    const auto type = event.stringAt("type");
    const auto instance = event.stringAt("instance");
    std::string key;
    if ((type == "resolved" || type == "removed") && instance &&
        QString::fromStdString(*instance).size() <= kMaxInstanceLength) {
        key = "instance:" + *instance;
    } else if (type == "status" || type == "networkChanged") {
        key = *type;
    } else {
        finishLater(std::move(drained));
        return;
    }
    if (type == "networkChanged") {
        // Services found before the network changed are stale.
        std::erase_if(m_pending, [](const auto& entry) { return entry.first.rfind("instance:", 0) == 0; });
    }
    // Erasing before the size test lets a newer event replace its predecessor even with 512
    // pending.
    std::erase_if(m_pending, [&](const auto& entry) { return entry.first == key; });
    if (m_pending.size() >= kMaxPending) {
        m_reporter("discovery.event_queue_full");
        if (m_draining && drained)
            m_waiters.push_back(std::move(drained));
        else
            finishLater(std::move(drained));
        return;
    }
    m_pending.emplace_back(std::move(key), event);
    if (drained) m_waiters.push_back(std::move(drained));
    if (!m_draining) {
        m_draining = true;
        finishLater([this] { drainNext(); });
    }
}

void DiscoveryEvents::drainNext() {
    if (m_pending.empty()) {
        m_draining = false;
        // Moved out first, since a waiter may call add() and push new waiters.
        auto waiters = std::move(m_waiters);
        m_waiters.clear();
        for (auto& w : waiters) w();
        return;
    }
    auto [key, event] = std::move(m_pending.front());
    m_pending.erase(m_pending.begin());
    // The queued hop keeps a handler that answers at once from recursing.
    m_handler(event, [this] { finishLater([this] { drainNext(); }); });
}

}  // namespace pelvane::ui::bridge
