/*
 * Asks the host once for its version details and answers every later question from that one reply.
 * label, os and cachedLabel all go through load, which queues callers while the request is under
 * way and then runs them in call order. A failed request is kept as an empty result and counts as
 * loaded, so it isn't repeated.
 */
#include "pelvane/ui/updates/app_version.hpp"

#include <pelvane/channels/messenger.hpp>

#include <QMetaObject>

namespace pelvane::ui::updates {

AppVersion::AppVersion(channels::Endpoint* ui, QObject* parent) : QObject(parent), m_ui(ui) {}

void AppVersion::load(std::function<void()> done) {
    // After the reply has arrived, done runs inside this call; before that, it runs later from the
    // event loop.
    if (m_loaded) return done();
    m_waiters.push_back(std::move(done));
    if (m_loading) return;
    m_loading = true;
    auto settle = [this](std::optional<QHash<QString, QString>> reply) {
        m_reply = std::move(reply);
        m_loaded = true;
        m_loading = false;
        // The list is moved out first because a waiter may call load again. By then m_loaded is
        // set, so such a call is answered at once.
        auto waiters = std::move(m_waiters);
        m_waiters.clear();
        for (auto& waiter : waiters) waiter();
        emit loaded();
    };
    if (!m_ui) {
        // Without a messenger the answer is still queued, so a first caller is not called back
        // from inside load.
        QMetaObject::invokeMethod(this, [settle] { settle(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    channels::MethodChannel(*m_ui, "pelvane/desktop")
        .invokeMethod(
            "applicationVersion", {},
            [settle](channels::MethodResponse response) {
                const auto* map = response.ok() ? response.value.asMap() : nullptr;
                if (!map) return settle(std::nullopt);
                QHash<QString, QString> reply;
                for (const auto& [key, value] : *map) {
                    const auto* k = key.string();
                    const auto* v = value.string();
                    // A value that isn't text is stored as an empty string, which the readers
                    // treat like a missing one.
                    if (k) reply.insert(QString::fromStdString(*k), v ? QString::fromStdString(*v) : QString());
                }
                settle(std::move(reply));
            },
            this);
}

// Version "2.1" with build "340" gives "2.1 (340)", and without a build just "2.1". No version
// means no label, even when a build is known.
std::optional<QString> AppVersion::labelOf(const std::optional<QHash<QString, QString>>& reply) {
    if (!reply) return std::nullopt;
    const QString version = reply->value(QStringLiteral("version"));
    const QString build = reply->value(QStringLiteral("build"));
    if (version.isEmpty()) return std::nullopt;
    if (build.isEmpty()) return version;
    return version + QStringLiteral(" (") + build + u')';
}

void AppVersion::label(std::function<void(std::optional<QString>)> done) {
    load([this, done] { done(labelOf(m_reply)); });
}

void AppVersion::os(std::function<void(std::optional<QString>)> done) {
    load([this, done] {
        const QString os = m_reply ? m_reply->value(QStringLiteral("os")) : QString();
        done(os.isEmpty() ? std::nullopt : std::optional(os));
    });
}

// For callers that can't wait: the first call starts the load and returns an empty string.
QString AppVersion::cachedLabel() {
    if (!m_loaded) {
        load([] {});
        return {};
    }
    return labelOf(m_reply).value_or(QString());
}

}  // namespace pelvane::ui::updates
