/*
 * Sorts a received file into missing, runnable or document, and reads small received texts into
 * memory. The classification goes from file metadata to the first bytes, then the name, then the
 * MIME database, and the first check that matches ends it. Text loading is separate and gives
 * either the whole text or nothing.
 */
#include <pelvane/app/received_file.hpp>

#include <QDesktopServices>
#include <QFile>
#include <QMimeDatabase>
#include <QUrl>

#include <pelvane/ui/desktop/utf8.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::app {
namespace {

// Types that run code when a desktop opens them.
const char* const runnable_types[] = {
    "application/x-executable",      "application/x-sharedlib",      "application/x-shellscript",
    "application/x-desktop",         "application/x-ms-dos-executable", "application/x-msdownload",
    "application/vnd.microsoft.portable-executable", "application/x-elf", "application/x-pie-executable",
    "application/x-object",          "application/x-perl",           "application/x-ruby",
    "text/x-python",                 "text/x-python3",               "application/x-python-code",
    "application/x-java-archive",    "application/java-archive",     "application/x-java-jnlp-file",
    "application/x-csh",             "application/x-sh",             "text/x-script",
    "application/x-desktop-entry",   "application/x-appimage",       "application/vnd.appimage",
    "application/x-flatpak",         "application/x-deb",            "application/vnd.debian.binary-package",
    "application/x-rpm",             "application/x-msi",            "application/x-ms-shortcut",
    "application/javascript",        "application/x-batch",          "application/x-bat",
    "text/x-tcl",                    "application/x-php",            "application/x-lua",
};

}  // namespace

ReceivedFileKind classifyReceivedFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // lstat looks at the path itself, so a symbolic link shows up as a link and fails the
    // regular-file test below instead of passing as its target.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) return ReceivedFileKind::missing;
    if (!S_ISREG(st.st_mode)) return ReceivedFileKind::runnable;  // links, devices, folders: reveal only
    // One execute bit for owner, group or others is enough: 0744 & 0111 is 0100, while 0644 & 0111
    // is 0.
    if (st.st_mode & 0111) return ReceivedFileKind::runnable;
    // O_NOFOLLOW makes the open fail if a link has replaced the file since lstat. An unreadable
    // file also ends up as missing.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ReceivedFileKind::missing;
    char head[4] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // The length test comes first because a shorter file leaves zeros in head. Two bytes are
    // enough for a script marker, four are needed for ELF.
    if (n >= 2 && head[0] == '#' && head[1] == '!') return ReceivedFileKind::runnable;
    if (n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return ReceivedFileKind::runnable;
    if (path.endsWith(QStringLiteral(".desktop"), Qt::CaseInsensitive)) return ReceivedFileKind::runnable;
    const QMimeDatabase db;
    // Name and content are looked up separately, so a match by either one is enough. inherits()
    // also accepts types derived from a listed one.
    for (const QMimeType& type : {db.mimeTypeForFile(path, QMimeDatabase::MatchExtension),
                                  db.mimeTypeForFile(path, QMimeDatabase::MatchContent)})
        for (const char* runnable : runnable_types)
            if (type.inherits(QString::fromLatin1(runnable))) return ReceivedFileKind::runnable;
    return ReceivedFileKind::document;
}

std::optional<QString> loadTransferText(const QString& path, qint64 expectedBytes) {
    constexpr qint64 limit = 1'048'576;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The extra byte tells a full file from an oversized one: 1,048,576 bytes pass, while a larger
    // file fills 1,048,577 and is refused below.
    std::string bytes(static_cast<std::size_t>(limit + 1), '\0');
    std::size_t filled = 0;
    bool failed = false;
    // A short read is not the end: read until the end of the file or one byte past the limit.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // An empty file is refused even when expectedBytes is 0, and so is a file whose size differs
    // from the announced one.
    if (failed || filled < 1 || static_cast<qint64>(filled) > limit || static_cast<qint64>(filled) != expectedBytes)
        return std::nullopt;
    bytes.resize(filled);
    // Checked first because fromUtf8 would quietly put replacement characters in place of invalid
    // bytes.
    if (!ui::desktop::decode_utf8_strict(bytes)) return std::nullopt;
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool openWithDefaultApplication(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

}  // namespace pelvane::app
