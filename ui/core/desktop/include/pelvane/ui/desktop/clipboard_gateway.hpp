#pragma once
// The UI's side of "pelvane/clipboard", and the queue that puts received texts and images on
// the system clipboard one write at a time. Every host outcome becomes a value.

#include <pelvane/channels/messenger.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

namespace pelvane::ui::desktop {

// Lower-cased, characters other than a-z 0-9 _ . - made "_", trimmed, cut to 40; `fallback`
// for a non-string, an empty value or an empty result.
QString sanitizeCode(const channels::Value* value, const QString& fallback);
// Kept when it is 1 to 48 characters of a-z 0-9 _ : . -, else "error:failed".
QString sanitizeClipboardWriteCode(const channels::Value* value);

struct ClipboardImageReadResult {
    enum class Status { ok, files, noImage, unsupportedFiles, tooLarge, denied, error };
    Status status = Status::noImage;
    QString path;
    QString displayName;
    qint64 size = 0;
    QStringList paths;
    std::optional<QString> code;
};
ClipboardImageReadResult parseReadClipboardImageResult(const channels::Value* map);

class ClipboardGateway : public QObject {
    Q_OBJECT

public:
    explicit ClipboardGateway(channels::Endpoint& ui, QObject* parent = nullptr);
    ~ClipboardGateway() override;

    // "ok" or "error:<code>" ("error:unsupported" without a host handler).
    virtual void writeClipboard(bool isText, const QString& path, std::function<void(QString)> done);
    virtual void readClipboardImage(const QString& stagingDir, std::function<void(ClipboardImageReadResult)> done);

signals:
    // The host's "windowFocused" call; this host never makes it.
    void windowFocused();

private:
    channels::Endpoint* ui_;
};

// Serialises clipboard writes: automatic writes of received clipboard and text transfers and
// the user's copies run strictly one after the other in the order queued.
class ClipboardWriteCoordinator : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(QString)>;
    // `resolvePath` answers the stored file of a transfer id, or an empty text when unknown.
    using PathLookup = std::function<void(const QString& transferId, std::function<void(std::optional<QString>)>)>;

    struct Task {
        QString id;
        bool isText = false;
    };

    ClipboardWriteCoordinator(ClipboardGateway& gateway, PathLookup resolvePath,
                              std::function<void(const QString&)> reportDiagnostic,
                              std::function<void(const Task&, const QString&)> onAutoWriteComplete,
                              QObject* parent = nullptr);

    void enqueueReceived(const Task& task, Done done = {});
    void copyTask(const Task& task, Done done = {});
    void flushPending(std::function<void()> done = {});
    void handleApplicationActive();  // the application came to the front
    void dispose();
    bool idle() const { return !running_ && jobs_.empty(); }

private:
    using Job = std::function<void(std::function<void()> finished)>;
    void enqueue(Job job);
    void runNext();
    void writeVerified(const Task& task, Done done);

    QPointer<ClipboardGateway> gateway_;
    PathLookup resolve_path_;
    std::function<void(const QString&)> report_diagnostic_;
    std::function<void(const Task&, const QString&)> on_auto_write_complete_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool disposed_ = false;
};

}  // namespace pelvane::ui::desktop
