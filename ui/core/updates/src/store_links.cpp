// Store links and opening them.

#include <QUrlQuery>

#include <memory>

#include "controller_ops.hpp"

#ifndef PELVANE_APPLE_STORE_HOST
#error "the store settings come from the build"
#endif

namespace pelvane::ui::updates {

// The links come in the order to try them: for the Apple channels the store app's own scheme, then
// the https page. The review suffix applies to those two alone; Play gives the same link either
// way, and linuxWebsite has nothing to offer for a review.
QStringList UpdateController::storeUrisFor(UpdateChannel channel, bool review, const ServiceEndpoint& service) {
    const QString suffix = review ? QStringLiteral("?action=write-review") : QString();
    const QString apple = QStringLiteral("://" PELVANE_APPLE_STORE_HOST "/app/id" PELVANE_APPLE_STORE_ID) + suffix;
    switch (channel) {
        case UpdateChannel::macAppStore:
            return {QStringLiteral("macappstore") + apple, QStringLiteral("https") + apple};
        case UpdateChannel::iosAppStore:
            return {QStringLiteral("itms-apps") + apple, QStringLiteral("https") + apple};
        case UpdateChannel::androidPlay: {
            QUrl url(QStringLiteral("https://" PELVANE_PLAY_STORE_HOST "/store/apps/details"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("id"), QStringLiteral(PELVANE_ANDROID_PACKAGE));
            url.setQuery(query);
            return {url.toString(QUrl::FullyEncoded)};
        }
        case UpdateChannel::linuxWebsite:
            if (review) return {};
            return {service.link(QStringLiteral("/getapp/")).toString(QUrl::FullyEncoded)};
        default:
            return {};
    }
}

QStringList UpdateController::storeUris(bool review) const {
    if (!m_channel) return {};
    return storeUrisFor(*m_channel, review, m_service);
}

void UpdateController::openStore(bool writeReview, std::function<void(bool)> done) {
    // Stops at the first link that openUrl accepts. An empty list, as when no channel is set,
    // falls through to done(false), so done runs once in either case.
    auto tryLinks = [this, writeReview, done] {
        for (const QString& link : storeUris(writeReview))
            if (m_options.openUrl(QUrl(link, QUrl::StrictMode))) return done(true);
        done(false);
    };
    // An empty m_channel also compares unequal to androidPlay and takes this branch.
    if (m_channel != UpdateChannel::androidPlay) {
        // Opened from the event loop, as the channel call's answer would be.
        QMetaObject::invokeMethod(this, tryLinks, Qt::QueuedConnection);
        return;
    }
    // On Play the host is asked first. No reply, or one that is not true, falls back to the links.
    Ops::invoke(this, "pelvane/native_files", "openPlayStore", [done, tryLinks](std::optional<channels::Value> reply) {
        if (reply && reply->boolean() == true) return done(true);
        tryLinks();
    });
}

void UpdateController::openStorePage(bool writeReview) {
    // writeReview travels back with the signal, so a receiver can pick the matching text from
    // storeOpenFailedKey().
    openStore(writeReview, [this, writeReview](bool opened) { emit storeOpenFinished(opened, writeReview); });
}

}  // namespace pelvane::ui::updates
