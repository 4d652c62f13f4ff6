#pragma once
// The storage usage tile's state: the scan shown (its total stays until a new scan has
// completed), the threshold for its two actions, and a cache clearing at a time. Scans and the
// clearing of the cache folder run on worker threads; results come back on the GUI thread.

#include <pelvane/ui/settings/storage_usage.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace pelvane::ui::shell {
class AppShellController;
}

namespace pelvane::ui::settings {

// Where the storage lies and how the engine's private caches are cleared; the default reads
// the platform's folders, the receive preferences and the shell controller.
struct StorageEnvironment {
    std::function<QString()> supportDirectory;
    std::function<QString()> cacheDirectory;
    std::function<QString()> receiveDirectory;
    // The engine's part of clearPrivateCache: bytes freed, or none when the engine failed.
    std::function<void(std::function<void(std::optional<qint64>)>)> clearEngineCaches;
    // Scans and clearing; the default runs them on the global thread pool.
    std::function<void(std::function<void()>)> runInBackground;
};

class StorageUsageTile : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(StorageUsageModel)
    Q_PROPERTY(QObject* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool hasTotal READ hasTotal NOTIFY changed)
    Q_PROPERTY(qint64 total READ total NOTIFY changed)
    Q_PROPERTY(bool large READ large NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    static constexpr qint64 threshold = 10'485'760;  // 10 MiB

    explicit StorageUsageTile(QObject* parent = nullptr);
    explicit StorageUsageTile(StorageEnvironment environment, QObject* parent = nullptr);
    ~StorageUsageTile() override;

    QObject* controller() const;
    void setController(QObject* controller);
    bool hasTotal() const { return m_total.has_value(); }
    qint64 total() const { return m_total.value_or(0); }
    bool large() const { return m_total.value_or(0) >= threshold; }
    bool busy() const { return m_busy; }

    // The first scan, when the tile is first built.
    Q_INVOKABLE void start();
    // A new scan; diagnoseReady(lines) when it completes.
    Q_INVOKABLE void diagnose();
    // After the user confirmed: clears, rescans, then cleared(outcome, bytes).
    Q_INVOKABLE void clearCache();

    enum Outcome { Failed = 0, Nothing = 1, Freed = 2 };  // capitalised: QML reaches them
    Q_ENUM(Outcome)

signals:
    void changed();
    void diagnoseReady(const QStringList& lines);
    void cleared(int outcome, qint64 bytes);

private:
    void scan(std::function<void(std::optional<StorageScanResult>)> done = {});

    StorageEnvironment m_env;
    QPointer<shell::AppShellController> m_controller;
    std::optional<qint64> m_total;
    bool m_busy = false;
    bool m_started = false;
    quint64 m_scanGeneration = 0;
};

// The default environment for a controller (its clearPrivateCache's engine part).
StorageEnvironment standardStorageEnvironment(const QPointer<shell::AppShellController>& controller);

}  // namespace pelvane::ui::settings
