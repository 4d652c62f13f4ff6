#pragma once
// HTTPS to the vendor's service through libcurl, off the GUI thread.
//
// ServiceEndpoint: the service base, "https://" + the build's PELVANE_SERVICE_HOST, unless the
// environment gives PELVANE_SERVICE_URL (a full https base, for tests on 127.0.0.1) and
// PELVANE_SERVICE_CA_FILE (a CA trusted in addition to the system's). An empty host or one
// ending in ".invalid" is never resolved: url() gives none and nothing is sent.
//
// HttpClient: every request runs on a thread of its own; completions and progress run later
// on the client's thread (the GUI thread). Only https is spoken, redirects included, with
// certificate and host name checks. Destroying the client aborts what still runs, joins the
// threads and drops their completions.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace pelvane::ui::updates {

struct ServiceEndpoint {
    QString base;    // "https://host[:port]" without a trailing "/"
    QString caFile;  // an extra trusted CA file, or empty

    // From the build setting and the environment; logs "Service override: <url>" (debug) when
    // PELVANE_SERVICE_URL is used. A PELVANE_SERVICE_URL that is not an https URL is ignored.
    static ServiceEndpoint fromEnvironment();
    // fromEnvironment(), read once per process.
    static const ServiceEndpoint& current();

    // base + path when the host may be resolved, else none.
    std::optional<QUrl> url(const QString& path) const;
    // base + path whether or not the host resolves (links shown to the user).
    QUrl link(const QString& path) const;
    QString host() const;
    bool reachable() const;
};

struct HttpOptions {
    std::chrono::milliseconds connectTimeout{10000};
    // After the body was sent, the response head must start within this (none: no limit).
    std::optional<std::chrono::milliseconds> headTimeout;
    // A transfer that moves no byte for this long fails.
    std::chrono::milliseconds silenceLimit{60000};
    // Replies longer than this fail; negative: read to the end and discard.
    qint64 maxBody = 1 << 20;
    QString caFile;
};

struct HttpResult {
    bool completed = false;  // a whole response arrived
    long status = 0;
    QByteArray body;
    QString error;  // why it did not complete
};

struct DownloadRequest {
    QUrl url;
    QString partPath;   // the part file: truncated on 200, appended to at `offset` on 206
    qint64 offset = 0;  // sent as "Range: bytes=<offset>-" when above 0
    qint64 maxSize = 0; // the body may not take the file beyond this
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds silenceLimit{60000};
    std::chrono::milliseconds progressInterval{200};
    QString caFile;
};

struct DownloadResult {
    bool ok = false;    // 200 or 206 read to the end and written
    long status = 0;
    qint64 size = 0;    // the part file's length afterwards
    QString error;
};

class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // POST with content type "application/json; charset=utf-8" and an explicit length.
    void post(const QUrl& url, QByteArray body, HttpOptions options, std::function<void(HttpResult)> done);
    // GET into a part file, following up to 5 https redirects. `progress` gets the file's
    // length at most once per progressInterval.
    void download(DownloadRequest request, std::function<void(qint64 bytes)> progress,
                  std::function<void(DownloadResult)> done);

    // Aborts every running request; their completions still come, as failures.
    void abortAll();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace pelvane::ui::updates
