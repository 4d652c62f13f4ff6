/*
 * Builds the service's page addresses and rules on links and certificate errors, all from one
 * endpoint that is set at construction. withLanguage and opensOutside use no object state.
 * answerCertificateError reuses allowsInPage, then has OpenSSL verify the presented chain again,
 * with the endpoint's CA file as the only source of trust anchors.
 */
#include "web_pages.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QUrlQuery>

#include <memory>

namespace pelvane::ui::web {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Frees the certificates along with the stack, so whatever is pushed must be owned by the stack
// alone.
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct ContextFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Goes through DER to get an OpenSSL object; null if the bytes do not parse. d2i_X509 advances the
// pointer it is given, hence the separate variable.
std::unique_ptr<X509, X509Free> toX509(const QSslCertificate& certificate) {
    const QByteArray der = certificate.toDer();
    const unsigned char* data = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &data, der.size()));
}

int port(const QUrl& url) { return url.port(443); }

}  // namespace

WebPages::WebPages(QObject* parent) : WebPages(updates::ServiceEndpoint::current(), parent) {}

WebPages::WebPages(updates::ServiceEndpoint service, QObject* parent) : QObject(parent), m_service(std::move(service)) {}

QUrl WebPages::privacyPolicyUrl() const { return m_service.link(QStringLiteral("/privacy/")); }
QUrl WebPages::helpUrl() const { return m_service.link(QStringLiteral("/help/index.php")); }
QUrl WebPages::installLandingUrl() const { return m_service.link(QStringLiteral("/getapp/")); }

QUrl WebPages::withLanguage(const QUrl& url, const QString& languageTag) {
    QUrl out(url);
    QUrlQuery query(url);
    // Every "lang" goes, even repeats, and the new one lands last: "?lang=de&a=1" with "zh_Hans"
    // becomes "?a=1&lang=zh-Hans".
    query.removeAllQueryItems(QStringLiteral("lang"));
    query.addQueryItem(QStringLiteral("lang"), QString(languageTag).replace(u'_', u'-'));
    out.setQuery(query);
    return out;
}

bool WebPages::allowsInPage(const QUrl& url) const {
    const QUrl base(m_service.base);
    return m_service.reachable() && url.scheme() == QLatin1String("https") &&
           url.host().compare(base.host(), Qt::CaseInsensitive) == 0 && port(url) == port(base) &&
           url.userInfo().isEmpty();
}

// Also true for the service's own pages, so callers must ask allowsInPage first.
bool WebPages::opensOutside(const QUrl& url) { return url.scheme() == QLatin1String("https") && !url.host().isEmpty(); }

bool WebPages::answerCertificateError(QWebEngineCertificateError error) const {
    const QUrl url = error.url();
    const QList<QSslCertificate> chain = error.certificateChain();
    bool trusted = false;
    if (!m_service.caFile.isEmpty() && allowsInPage(url) && !chain.isEmpty()) {
        std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
        std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
        auto leaf = toX509(chain.front());
        // Entry 0 is the leaf. release() hands each certificate to the stack; one that does not
        // parse is left out.
        for (qsizetype i = 1; i < chain.size(); ++i)
            if (auto next = toX509(chain[i])) sk_X509_push(intermediates.get(), next.release());
        // Declared last so that it is destroyed first: the context borrows the leaf and the
        // intermediates.
        std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
        if (store && leaf && context &&
            X509_STORE_load_file(store.get(), QFile::encodeName(m_service.caFile).constData()) == 1 &&
            X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) == 1) {
            X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
            const QByteArray host = url.host().toUtf8();
            if (QHostAddress(url.host()).isNull())
                X509_VERIFY_PARAM_set1_host(param, host.constData(), static_cast<size_t>(host.size()));
            else
                X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
            trusted = X509_verify_cert(context.get()) == 1;
        }
    }
    if (trusted)
        error.acceptCertificate();
    else
        error.rejectCertificate();
    return trusted;
}

}  // namespace pelvane::ui::web
