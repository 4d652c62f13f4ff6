#pragma once
// The steps of UpdateController, shared by its source files.

#include "pelvane/ui/updates/update_controller.hpp"

#include <pelvane/channels/messenger.hpp>

#include <QMetaObject>

#include "serial_worker.hpp"

namespace pelvane::ui::updates {

// Folder and file names under the support folder.
inline const QString kWorkFolder = QStringLiteral("updates/apply");
inline const QString kHealthFile = QStringLiteral("updates/health");
inline const QString kDismissalFile = QStringLiteral("updates/dismissal");
inline const QString kDidFile = QStringLiteral("updates/did");
inline const QString kStableFolder = QStringLiteral("updates/stable");
// Beside "build": "<size> <sha256>" of the staged package, checked before a package from an
// earlier run is handed on again.
inline const QString kDigestFile = QStringLiteral("package-digest");

// What the worker needs to write a hand-off; copied into each job.
struct HandoffInput {
    QString support;
    QString executable;
    QString packageName;
    qint64 pid = 0;
    qint64 build = 0;
    bool relaunch = false;
};

struct UpdateController::Ops {
    // Runs `work` on the controller's worker and `then` with its result on the GUI thread.
    template <typename Result>
    static void onWorker(UpdateController* self, std::function<Result()> work, std::function<void(Result)> then) {
        self->m_worker->post([self, work = std::move(work), then = std::move(then)]() mutable {
            Result result = work();
            QMetaObject::invokeMethod(
                self, [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); },
                Qt::QueuedConnection);
        });
    }

    // Calls a host method; none for an error reply, a missing handler or no messenger.
    static void invoke(UpdateController* self, const char* channel, const char* method,
                       std::function<void(std::optional<channels::Value>)> done);

    static QString support(UpdateController* self) { return self->m_options.supportDirectory(); }
    static HandoffInput handoffInput(UpdateController* self, bool relaunch);

    static void afterCheck(UpdateController* self, bool manual, std::optional<QByteArray> reply,
                           std::function<void()> done);
    static void sendNotice(UpdateController* self, const QString& trigger,
                           std::function<void(std::optional<QByteArray>)> done);
    static Json clientFields(UpdateController* self, const QString& did);
    static QByteArray envelope(const Json& inner);
    static void runNextReport(UpdateController* self);

    static void startupCleanup(UpdateController* self, std::function<void()> done);
    static void transfer(UpdateController* self, qint64 offset, bool retried, std::function<void()> done);
    static void stage(UpdateController* self, std::function<void()> done);
    static void finishDownload(UpdateController* self, bool ok, std::function<void()> done);
};

// Worker-thread steps of the download and the hand-off (update_install.cpp).
namespace install {
// _writeHandoff: none on success, else "manual_install".
std::optional<QString> writeHandoff(const HandoffInput& input);
// The install folder of an executable <bundle>/bin/<name>, when it may be replaced in place.
std::optional<QString> usableBundle(const QString& executable);
// canSelfUpdate on linuxWebsite: a usable bundle whose parent folder takes a probe file.
bool canSelfUpdateLinux(const QString& executable, qint64 pid);
// _discard: removes other builds' part files, "build", "handoff", the digest and the package.
void discard(const QString& work, qint64 keepBuild, const QString& packageName);
// verifyPackage: the length and the lower-case hex SHA-256 of the whole file.
bool verifyPackage(const QString& path, qint64 size, const QString& sha256);
QString defaultExecutablePath();
}  // namespace install

}  // namespace pelvane::ui::updates
