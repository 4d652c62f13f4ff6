/*
 * Sends a user's feedback with log lines and details of the installation as one JSON POST, and
 * reports whether the service accepted it. The details come from asynchronous steps nested in a
 * fixed order: the version label, the did, then the host's system name. The body is built only in
 * the innermost step, when all of them are known. The result arrives through the callback or, with
 * upload, as the uploadFinished signal.
 */
#include "pelvane/ui/updates/feedback_uploader.hpp"

#include <pelvane/ui/updates/app_version.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <nlohmann/json.hpp>

#include <QMetaObject>
#include <QSysInfo>

namespace pelvane::ui::updates {

FeedbackUploader::FeedbackUploader(UpdateController& updates, AppVersion& version, std::optional<ServiceEndpoint> service,
                                   FeedbackLimits limits, QObject* parent)
    : QObject(parent), m_updates(updates), m_version(version),
      m_service(service ? *service : ServiceEndpoint::current()), m_limits(limits),
      m_http(std::make_unique<HttpClient>()) {}

FeedbackUploader::~FeedbackUploader() = default;

void FeedbackUploader::uploadFeedback(const QString& message, const QString& localeTag, const QStringList& lines,
                                      std::function<void(bool)> done) {
    // Without a service address nothing is gathered or sent. The refusal is queued, so done
    // doesn't run before this call returns.
    const auto url = m_service.url(QStringLiteral("/v1/feedback/report.php"));
    if (!url) {
        QMetaObject::invokeMethod(this, [done] { done(false); }, Qt::QueuedConnection);
        return;
    }
    // The lambdas copy the message, locale and lines, since the caller's references may be gone
    // when the answers arrive.
    m_version.label([=, this, url = *url](std::optional<QString> label) {
        const QString channel = m_updates.channelWireName();
        m_updates.ensureDid([=, this](QString did) {
            m_version.os([=, this](std::optional<QString> hostOs) {
                QStringList os{QStringLiteral("linux")};
                if (hostOs) os << *hostOs;
                // The parts are joined with spaces below: host name "Debian 12" and kernel "6.1.0"
                // give "linux Debian 12 6.1.0". The kernel version stands in when the controller
                // has no system version.
                os << (m_updates.osVersion().isEmpty() ? QSysInfo::kernelVersion() : m_updates.osVersion());
                nlohmann::ordered_json body = nlohmann::ordered_json::object();
                body["feedback"] = message.toStdString();
                nlohmann::ordered_json logs = nlohmann::ordered_json::array();
                for (const QString& line : lines) logs.push_back(line.toStdString());
                body["logs"] = std::move(logs);
                // An unknown label is sent as an empty string, so the key is present in every
                // report.
                body["version"] = label.value_or(QString()).toStdString();
                body["channel"] = channel.toStdString();
                body["did"] = did.toStdString();
                body["os"] = os.join(u' ').toStdString();
                body["locale"] = localeTag.toStdString();
                HttpOptions options;
                options.connectTimeout = m_limits.connect;
                options.headTimeout = m_limits.responseHead;
                // A negative limit makes the client count the reply's bytes without keeping them;
                // only the status matters here.
                options.maxBody = -1;
                options.caFile = m_service.caFile;
                // Log lines can be cut inside a character. With the replace handler, dump writes a
                // substitute for invalid UTF-8 where the default would throw.
                m_http->post(url, QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
                             options, [done](HttpResult result) { done(result.completed && result.status == 200); });
            });
        });
    });
}

void FeedbackUploader::upload(const QString& message, const QString& localeTag, const QStringList& lines) {
    uploadFeedback(message, localeTag, lines, [this](bool accepted) { emit uploadFinished(accepted); });
}

}  // namespace pelvane::ui::updates
