/*
 * Reads, writes and removes small files with plain system calls and returns failures as values.
 * Both write functions first create the parent folder and then share writeFile, which syncs the
 * data before it reports success. writeReplacing adds a temporary file and a rename, so readers
 * see the old or the new content, while writeDirect truncates the target itself.
 */
#include "files.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pelvane/base/private_directory.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace pelvane::ui::updates::files {

namespace {

// write may take fewer bytes than offered, so the loop goes on from where it stopped. An
// interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool writeFile(const QByteArray& path, const QByteArray& bytes) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The mode applies only when
    // the file is created.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, bytes) && ::fdatasync(fd) == 0;
    // close comes first in the expression so the descriptor is released even after a failed write.
    return ::close(fd) == 0 && ok;
}

}  // namespace

std::optional<QByteArray> readUpTo(const QString& path, qint64 limit) {
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular-file
    // check below then rejects it.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, n);
        // The file grew after the size check.
        if (out.size() > limit) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

bool makeFolders(const QString& path) {
    // ensure_private_directory returns an error, so a false value means success.
    return !pelvane::ensure_private_directory(QFile::encodeName(path).toStdString());
}

bool writeReplacing(const QString& path, const QByteArray& bytes) {
    if (!makeFolders(QFileInfo(path).absolutePath())) return false;
    const QByteArray native = QFile::encodeName(path);
    // The temporary file sits in the same folder because rename can't cross file systems. Its name
    // is fixed, so two writers of one path must not run at once.
    const QByteArray temporary = native + ".tmp";
    if (!writeFile(temporary, bytes)) {
        ::unlink(temporary.constData());
        return false;
    }
    if (::rename(temporary.constData(), native.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

bool writeDirect(const QString& path, const QByteArray& bytes) {
    if (!makeFolders(QFileInfo(path).absolutePath())) return false;
    return writeFile(QFile::encodeName(path), bytes);
}

bool removeEntry(const QString& path) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
    // remove_all reports no error for a path that doesn't exist, so a missing entry counts as
    // removed.
    return !ec;
}

}  // namespace pelvane::ui::updates::files
