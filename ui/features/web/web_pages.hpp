#pragma once
// The in-app web pages' rules, for WebPage.qml: the service's page addresses, the "lang" query
// parameter, which addresses stay in the page (https on the service host; other https links go
// to the default browser, nothing else loads) and the extra CA of PELVANE_SERVICE_CA_FILE, which
// the page trusts for the service host as the update requests do.

#include <pelvane/ui/updates/service_http.hpp>

#include <QObject>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QtQml/qqmlregistration.h>

namespace pelvane::ui::web {

class WebPages : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl privacyPolicyUrl READ privacyPolicyUrl CONSTANT)
    Q_PROPERTY(QUrl helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QUrl installLandingUrl READ installLandingUrl CONSTANT)

public:
    explicit WebPages(QObject* parent = nullptr);
    explicit WebPages(updates::ServiceEndpoint service, QObject* parent = nullptr);

    QUrl privacyPolicyUrl() const;   // "/privacy/"
    QUrl helpUrl() const;            // "/help/index.php"
    QUrl installLandingUrl() const;  // "/getapp/"

    // The address with "lang" set to the language tag ("zh_Hans" becomes "zh-Hans"), replacing
    // one that was there; the other query parameters stay as they were.
    Q_INVOKABLE static QUrl withLanguage(const QUrl& url, const QString& languageTag);
    // Whether the page may load this address itself.
    Q_INVOKABLE bool allowsInPage(const QUrl& url) const;
    // Whether a link goes to the default browser instead (https elsewhere).
    Q_INVOKABLE static bool opensOutside(const QUrl& url);
    // Accepts the certificate of a service page that the extra CA vouches for (chain and host
    // name checked); rejects every other error. True when accepted.
    Q_INVOKABLE bool answerCertificateError(QWebEngineCertificateError error) const;

private:
    updates::ServiceEndpoint m_service;
};

}  // namespace pelvane::ui::web
