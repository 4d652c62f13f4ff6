#pragma once
// uploadFeedback: the user's message and recent diagnostic lines as plain JSON to
// "/v1/feedback/report.php" on the service host. True only for status 200; every failure
// (connect in 10 s, no response head within 30 s of sending, any error) is false and never
// thrown. GUI thread; the request runs on a thread of its own.

#include <pelvane/ui/updates/service_http.hpp>

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace pelvane::ui::updates {

class AppVersion;
class UpdateController;

// Injectable so tests need not wait 30 s.
struct FeedbackLimits {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds responseHead{30000};
};

class FeedbackUploader : public QObject {
    Q_OBJECT
public:
    FeedbackUploader(UpdateController& updates, AppVersion& version, std::optional<ServiceEndpoint> service = {},
                     FeedbackLimits limits = {}, QObject* parent = nullptr);
    ~FeedbackUploader() override;

    void uploadFeedback(const QString& message, const QString& localeTag, const QStringList& lines,
                        std::function<void(bool)> done);
    // QML: then uploadFinished(accepted).
    Q_INVOKABLE void upload(const QString& message, const QString& localeTag, const QStringList& lines);

signals:
    void uploadFinished(bool accepted);

private:
    UpdateController& m_updates;
    AppVersion& m_version;
    ServiceEndpoint m_service;
    FeedbackLimits m_limits;
    std::unique_ptr<HttpClient> m_http;
};

}  // namespace pelvane::ui::updates
