/*
 * Measures the storage the app uses and clears its caches, with the scan and the deletion in the
 * cache folder done on a worker. The environment supplies the folders, the engine's own cache
 * clearing and, if wished, the way to run background work. A scan copies its paths, runs on the
 * worker and posts the result back to the tile's thread. Clearing goes through the engine first
 * and the cache folder second, then starts a new scan and reports the freed bytes.
 */
#include <pelvane/ui/settings/storage_tile.hpp>

#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/platform/directories.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <cxxabi.h>

#include <QMetaObject>
#include <QThreadPool>

#include <memory>

namespace pelvane::ui::settings {

namespace {

void inBackground(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

// Runs `work` through the environment and hands its result to `done` on `owner`'s thread,
// unless the owner has gone.
template <class T>
void offThread(const StorageEnvironment& env, QObject* owner, std::function<T()> work, std::function<void(T)> done) {
    QPointer<QObject> guard(owner);
    auto run = env.runInBackground ? env.runInBackground : inBackground;
    run([guard, work = std::move(work), done = std::move(done)] {
        // The work is done even if the owner has gone; only the delivery is dropped. The result
        // sits behind a shared pointer so that the inner lambda, whose captures are const, can
        // still move it out.
        auto result = std::make_shared<T>(work());
        if (!guard) return;
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, result, done] {
                if (guard) done(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace

StorageEnvironment standardStorageEnvironment(const QPointer<shell::AppShellController>& controller) {
    StorageEnvironment env;
    env.supportDirectory = platform::applicationSupportDirectory;
    env.cacheDirectory = platform::cacheDirectory;
    env.receiveDirectory = [] { return files::ReceivePreferences::instance().receiveDirectory(); };
    env.clearEngineCaches = [controller](std::function<void(std::optional<qint64>)> done) {
        // An empty result means failure and is kept apart from zero, which means there was nothing
        // to clear.
        if (!controller) return done(std::nullopt);
        controller->clearPrivateCache(std::move(done));
    };
    return env;
}

StorageUsageTile::StorageUsageTile(QObject* parent) : QObject(parent) {}

StorageUsageTile::StorageUsageTile(StorageEnvironment environment, QObject* parent)
    : QObject(parent), m_env(std::move(environment)) {}

StorageUsageTile::~StorageUsageTile() = default;

QObject* StorageUsageTile::controller() const { return m_controller; }

void StorageUsageTile::setController(QObject* controller) {
    auto* c = qobject_cast<shell::AppShellController*>(controller);
    if (c == m_controller) return;
    m_controller = c;
    // The engine's clearing function marks whether the defaults were filled in. Folders given to
    // the constructor are kept and only the gaps are filled.
    if (!m_env.clearEngineCaches) {
        const StorageEnvironment standard = standardStorageEnvironment(m_controller);
        if (!m_env.supportDirectory) m_env.supportDirectory = standard.supportDirectory;
        if (!m_env.cacheDirectory) m_env.cacheDirectory = standard.cacheDirectory;
        if (!m_env.receiveDirectory) m_env.receiveDirectory = standard.receiveDirectory;
        m_env.clearEngineCaches = standard.clearEngineCaches;
    }
    emit changed();
}

void StorageUsageTile::start() {
    // The first scan runs once, however often this is called. diagnose() sets the same flag, as it
    // scans by itself.
    if (m_started) return;
    m_started = true;
    scan();
}

void StorageUsageTile::scan(std::function<void(std::optional<StorageScanResult>)> done) {
    // Numbers the scans so that a slow one cannot overwrite a newer one: if scan 1 ends after scan
    // 2 has begun, 1 no longer equals the counter 2 and its total is ignored.
    const quint64 generation = ++m_scanGeneration;
    // The folders are looked up here, on the caller's thread, and the worker gets plain copies, so
    // it never touches the tile or its environment.
    const std::string support = m_env.supportDirectory ? m_env.supportDirectory().toStdString()
                                                       : platform::applicationSupportDirectory().toStdString();
    const std::string cache =
        m_env.cacheDirectory ? m_env.cacheDirectory().toStdString() : platform::cacheDirectory().toStdString();
    const std::string receive = m_env.receiveDirectory ? m_env.receiveDirectory().toStdString() : std::string();
    std::function<std::optional<StorageScanResult>()> work = [support, cache, receive]() {
        try {
            return std::optional<StorageScanResult>(scanAppStorage(appStorageRoots(support, cache), receive));
        } catch (const abi::__forced_unwind&) {
            // With glibc, cancelling a thread unwinds it by a special exception that must be
            // thrown on; if the handler below swallowed it, the process would abort.
            throw;  // the worker is being cancelled
        } catch (...) {
            return std::optional<StorageScanResult>();
        }
    };
    offThread<std::optional<StorageScanResult>>(m_env, this, std::move(work),
                                                [this, generation, done](std::optional<StorageScanResult> result) {
                                                    // Only the latest scan is the one shown.
                                                    if (generation == m_scanGeneration) {
                                                        // A failed scan removes the total, so an outdated
                                                        // figure is not left standing.
                                                        m_total = result ? std::optional<qint64>(result->total)
                                                                         : std::nullopt;
                                                        emit changed();
                                                    }
                                                    // Called for an overtaken scan as well, so
                                                    // diagnose() gets its lines even when another scan
                                                    // has started meanwhile.
                                                    if (done) done(std::move(result));
                                                });
}

void StorageUsageTile::diagnose() {
    m_started = true;
    scan([this](std::optional<StorageScanResult> result) {
        // A failed scan sends no diagnoseReady; the missing total is the only sign.
        if (!result) return;
        QStringList lines;
        for (const std::string& line : result->lines) lines << QString::fromStdString(line);
        emit diagnoseReady(lines);
    });
}

void StorageUsageTile::clearCache() {
    if (m_busy) return;
    m_busy = true;
    emit changed();
    // Each way out of clearCache ends here, except when the tile has gone. The new scan starts
    // after a failure too, so the total matches what is really on disk.
    const auto finish = [this](std::optional<qint64> bytes) {
        scan();
        // No value gives Failed, 0 gives Nothing, and any other amount gives Freed.
        const int outcome = !bytes ? Failed : *bytes == 0 ? Nothing : Freed;
        // Lowered before `cleared` is sent, so a slot on that signal can start another clearing.
        m_busy = false;
        emit changed();
        emit cleared(outcome, bytes.value_or(0));
    };
    if (!m_env.clearEngineCaches) return finish(std::nullopt);
    QPointer<StorageUsageTile> self(this);
    m_env.clearEngineCaches([self, finish](std::optional<qint64> engineBytes) {
        // Must come before any use of `finish`, which holds a plain `this`.
        if (!self) return;
        // If the engine fails, the cache folder is left untouched and the whole operation counts
        // as failed.
        if (!engineBytes) return finish(std::nullopt);
        const std::string cache = self->m_env.cacheDirectory ? self->m_env.cacheDirectory().toStdString()
                                                             : platform::cacheDirectory().toStdString();
        const std::string support = self->m_env.supportDirectory ? self->m_env.supportDirectory().toStdString()
                                                                 : platform::applicationSupportDirectory().toStdString();
        // The system cache folder counts its own failure as nothing freed.
        std::function<qint64()> work = [cache, support]() -> qint64 {
            return clearCacheDirectoryAt(cache, support).freed;
        };
        const qint64 engine = *engineBytes;
        // Adds both parts: 3000 bytes from the engine and 500 from the folder report Freed with
        // 3500, while 0 and 0 report Nothing.
        offThread<qint64>(self->m_env, self, std::move(work),
                          [finish, engine](qint64 system) { finish(engine + system); });
    });
}

}  // namespace pelvane::ui::settings
