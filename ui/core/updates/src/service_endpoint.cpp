/*
 * Settles the base address of the service and builds URLs from it. The host from the build is the
 * default, and an https address in the environment can replace it. link() builds a URL in every
 * case, while url() gives nullopt for a host that cannot resolve.
 */
#include "pelvane/ui/updates/service_http.hpp"

#include <QDebug>

#ifndef PELVANE_SERVICE_HOST
#error "PELVANE_SERVICE_HOST comes from the build settings"
#endif

namespace pelvane::ui::updates {

ServiceEndpoint ServiceEndpoint::fromEnvironment() {
    ServiceEndpoint endpoint;
    endpoint.base = QStringLiteral("https://") + QStringLiteral(PELVANE_SERVICE_HOST);
    const QString override = qEnvironmentVariable("PELVANE_SERVICE_URL");
    if (!override.isEmpty()) {
        const QUrl url(override, QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
            // Paths passed to link() bring their own leading slash, so trailing ones are cut here:
            // a base ending in /x// becomes /x.
            QString base = url.toString(QUrl::FullyEncoded);
            while (base.endsWith(u'/')) base.chop(1);
            endpoint.base = base;
            qDebug().noquote() << "Service override:" << base;
        }
    }
    endpoint.caFile = qEnvironmentVariable("PELVANE_SERVICE_CA_FILE");
    return endpoint;
}

const ServiceEndpoint& ServiceEndpoint::current() {
    // The environment is read once, on first use; later changes to it have no effect.
    static const ServiceEndpoint endpoint = fromEnvironment();
    return endpoint;
}

QString ServiceEndpoint::host() const { return QUrl(base).host(); }

bool ServiceEndpoint::reachable() const {
    QString name = host();
    while (name.endsWith(u'.')) name.chop(1);
    // The top-level domain "invalid" is reserved and never resolves. Trailing dots were cut first,
    // so "name.invalid." is caught too.
    return !name.isEmpty() && !name.endsWith(QLatin1String(".invalid"), Qt::CaseInsensitive) &&
           name.compare(QLatin1String("invalid"), Qt::CaseInsensitive) != 0;
}

QUrl ServiceEndpoint::link(const QString& path) const { return QUrl(base + path); }

std::optional<QUrl> ServiceEndpoint::url(const QString& path) const {
    if (!reachable()) return std::nullopt;
    return link(path);
}

}  // namespace pelvane::ui::updates
