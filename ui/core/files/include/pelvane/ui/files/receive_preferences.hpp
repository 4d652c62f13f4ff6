#pragma once
// Where received files go and how name conflicts of auto-received offers are settled: three
// small settings files in the application-support directory that the engine reads too
// ("receive-directory", "receive-album", "receive-conflict-policy"), the default folder's name
// ("receive-folder-name"), and the receive diagnostics buffered until the engine runs.
// One instance per process; GUI thread only.

#include <pelvane/ui/models/outcome.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace pelvane::channels {
class Endpoint;
}

namespace pelvane::ui::files {

class ReceivePreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString receiveDirectory READ receiveDirectory NOTIFY changed)
    Q_PROPERTY(QString folderName READ folderName NOTIFY changed)
    Q_PROPERTY(bool saveMedia READ saveMedia NOTIFY changed)
    Q_PROPERTY(pelvane::ui::models::ConflictPolicy conflictPolicy READ conflictPolicy NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorCode READ errorCode NOTIFY changed)  // empty: none

public:
    static ReceivePreferences& instance();
    // For tests: a private instance.
    ReceivePreferences();

    // The UI end of the messenger ("pelvane/desktop").
    void setHost(channels::Endpoint* host) { m_host = host; }
    // How a diagnostic line reaches the engine (record_receive_diagnostic); failures are ignored.
    void setDiagnosticSink(std::function<void(const QString& line, std::function<void()> done)> sink) {
        m_sink = std::move(sink);
    }
    // The locale for the first folder name when no override is stored (default: the system's).
    void setSystemLocale(std::function<QString()> locale) { m_systemLocale = std::move(locale); }

    QString receiveDirectory() const { return m_receiveDirectory; }
    QString folderName() const { return m_folderName; }
    bool saveMedia() const { return m_saveMedia; }
    models::ConflictPolicy conflictPolicy() const { return m_conflictPolicy; }
    bool busy() const { return m_busy; }
    QString errorCode() const { return m_errorCode.value_or(QString()); }
    QStringList pendingDiagnostics() const { return m_pending; }

    // Answers the receive directory the engine starts with.
    void initialize(const QString& support, const QString& downloadsPath, Reply<QString> done);
    static QString defaultDirectory(const QString& downloadsPath, const QString& folderName);

    // Without a value: the user chooses a folder through the host; with one: the album flag.
    void change(std::optional<bool> saveMedia = std::nullopt, std::function<void()> done = {});
    void changeConflictPolicy(models::ConflictPolicy policy, std::function<void()> done = {});
    void reportDiagnostic(const QString& line);
    void flushDiagnostics(std::function<void()> done = {});

signals:
    void changed();

private:
    void finishInitialize(const QString& downloadsPath, Reply<QString> done);
    void sendPending(QStringList lines, std::function<void()> done);

    channels::Endpoint* m_host = nullptr;
    std::function<void(const QString&, std::function<void()>)> m_sink;
    std::function<QString()> m_systemLocale;
    QString m_receiveDirectory;
    QString m_folderName = "Pelvane";
    bool m_saveMedia = true;
    models::ConflictPolicy m_conflictPolicy = models::ConflictPolicy::ask;
    bool m_busy = false;
    std::optional<QString> m_errorCode;
    QString m_support;
    QStringList m_pending;
    bool m_engineReady = false;
};

namespace ReceiveFolderName {
// The saved name when safe, else the locale's name, written back; problems are reported as
// diagnostics ("folder_unsafe_saved", "folder_read_failed errno=N", "folder_persist_failed errno=N").
QString load(const QString& support, const QString& locale, const std::function<void(const QString&)>& report);
// The catalogue's application name for the locale, or "Pelvane" when that is not safe.
QString forLocale(const QString& locale);
bool isSafe(const QString& name);
}  // namespace ReceiveFolderName

// Writes `content` to "<name>.tmp" beside `path`, flushes it to disk and renames it over `path`;
// the error number of the first failure, 0 on success.
int writeSettingsFile(const QString& path, const QByteArray& content);

}  // namespace pelvane::ui::files
