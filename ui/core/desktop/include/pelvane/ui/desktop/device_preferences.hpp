#pragma once
// What the user says about other devices on this machine only: a remark (a private name)
// and a pin (pinned devices come first). Kept in "device-preferences.v1.json" in the
// application-support directory. Lives on the GUI thread; the file is read and written on a
// private worker thread, one save after the other in the order made.

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pelvane::ui::desktop {

class DevicePreferences : public QObject {
    Q_OBJECT

public:
    using DirectoryLookup = std::function<QString()>;
    using Clock = std::function<qint64()>;  // milliseconds since the Unix epoch

    static constexpr int max_entries = 200;

    explicit DevicePreferences(DirectoryLookup supportDirectory, Clock clock = {}, QObject* parent = nullptr);
    ~DevicePreferences() override;

    // The process-wide instance on the application-support directory.
    static DevicePreferences& instance();

    // Starts reading the file once; `loaded` follows (also when nothing could be read).
    void initialize();
    bool isLoaded() const { return loaded_; }

    // 32 lower-case hex characters of a 32+ hex id (trimmed, any case); none for fallback ids.
    static std::optional<QString> canonicalKeyFromId(const QString& id);
    // The key of the full identity, else of the discovery id.
    static std::optional<QString> canonicalKeyForDevice(const QString& fullIdentity, const QString& deviceId);
    static bool isValidRemarkInput(const QString& text);

    std::optional<QString> remarkForId(const QString& id) const;
    std::optional<QString> remarkForDevice(const QString& fullIdentity, const QString& deviceId) const;
    QString resolveName(const QString& id, const QString& name) const;
    bool isPinned(const QString& fullIdentity, const QString& deviceId) const;

    // False, and nothing changes, for a device without a key or an invalid text; otherwise
    // the trimmed text becomes the remark (empty removes it) and `saved` follows the write.
    bool setRemark(const QString& fullIdentity, const QString& deviceId, const QString& text);
    void setPinned(const QString& fullIdentity, const QString& deviceId, bool pinned);

    // Display order of devices given as (full identity, id) pairs: pinned first, the most
    // recently pinned first, ties by position, then the rest in their order. Returns the
    // positions of the input in display order.
    std::vector<int> sortOrder(const std::vector<std::pair<QString, QString>>& devices) const;

    // The file's content for the current entries (compact JSON in map order).
    QByteArray serialize() const;
    // Entries from a file's content; none for content that is not a valid file.
    struct Entry {
        std::optional<QString> remark;
        std::optional<qint64> pinnedAtMs;
        qint64 updatedAtMs = 0;
    };
    using Entries = std::vector<std::pair<QString, Entry>>;  // map order
    static std::optional<Entries> parse(const QByteArray& content);
    const Entries& entries() const { return entries_; }

    // Waits for queued writes (tests, shutdown).
    void waitForSaves();

signals:
    void changed();
    void loaded();
    void saved();

private:
    Entry* find(const QString& key);
    const Entry* find(const QString& key) const;
    void upsert(const QString& key, std::optional<qint64> pin, std::optional<QString> remark);
    void save();

    DirectoryLookup support_directory_;
    Clock clock_;
    Entries entries_;
    bool load_started_ = false;
    bool loaded_ = false;
    QThreadPool io_;
};

}  // namespace pelvane::ui::desktop
