/*
 * Writes image bytes into a staging directory so that a file takes its final name only once it is
 * complete. writeStagedPng builds a name from the clock and a random number, writes and syncs a
 * .partial file beside the target, then renames it. The outcome is a map: status, path,
 * displayName and size on success, status and code on failure.
 */
#include <pelvane/host/screenshot/staged_png.hpp>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace pelvane::host::screenshot {

namespace {

channels::Value writeFailed() {
    return channels::Value::map({{"status", channels::Value("error")}, {"code", channels::Value("write_failed")}});
}

}  // namespace

QString makeClipboardFileName(const QDateTime& localTime, int microseconds, quint32 random) {
    const QDateTime local = localTime.toLocalTime();
    // Fixed widths pad with zeros: 4217 microseconds gives 004217, random 0xbeef gives 0000beef.
    return QStringLiteral("Clipboard-%1-%2-%3-%4.png")
        .arg(local.toString(QStringLiteral("yyyyMMdd")), local.toString(QStringLiteral("HHmmss")))
        .arg(microseconds, 6, 10, QLatin1Char('0'))
        .arg(random, 8, 16, QLatin1Char('0'));
}

channels::Value writeStagedPng(const QByteArray& data, const QString& stagingDir) {
    if (stagingDir.isEmpty() || !QDir().mkpath(stagingDir))
        return writeFailed();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const QString name = makeClipboardFileName(QDateTime::fromMSecsSinceEpoch(micros / 1000), int(micros % 1000000),
                                               QRandomGenerator::system()->generate());
    const QString finalPath = QDir(stagingDir).filePath(name);
    const QByteArray partial = QFile::encodeName(finalPath + QStringLiteral(".partial"));
    // O_EXCL refuses an existing partial file instead of writing into it; mode 0600 limits access
    // to the owner.
    const int fd = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return writeFailed();
    const char* at = data.constData();
    qsizetype left = data.size();
    bool ok = true;
    while (left > 0) {
        // A write may take fewer bytes than asked, so at and left advance by what it took; a
        // return of 0 counts as failure, which keeps the loop from spinning.
        const ssize_t written = ::write(fd, at, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        at += written;
        left -= written;
    }
    // Synced before the rename, so the data is on disk before the final name appears. Both calls
    // run even after a failed write, so fd is closed on every path.
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!ok || !synced || !closed || ::rename(partial.constData(), QFile::encodeName(finalPath).constData()) != 0) {
        ::unlink(partial.constData());
        return writeFailed();
    }
    return channels::Value::map({{"status", channels::Value("ok")},
                                 {"path", channels::Value(finalPath)},
                                 {"displayName", channels::Value(name)},
                                 {"size", channels::Value(std::int64_t(data.size()))}});
}

}  // namespace pelvane::host::screenshot
