/*
 * Stages text for sending as a file of its own and derives a short title from a text file. A draft
 * is checked for size, gets a private folder and a fresh name, and is written and synced before a
 * selection entry describes it. The title is then read back from the finished file by the same
 * function that serves other paths. Errors return as values with a code, and a draft that fails
 * midway is removed.
 */
#include <pelvane/ui/desktop/text_draft.hpp>
#include <pelvane/ui/desktop/utf8.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/rand.h>

#include <pelvane/base/private_directory.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::ui::desktop {
namespace {

constexpr int name_attempts = 8;
constexpr qint64 title_read_bytes = 16'384;
constexpr int title_max_code_points = 20;

bool is_line_break(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_blank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Covers control characters and direction marks. Tab and the line breaks below 0xA0 fall in these
// ranges too, so textSourceTitle has to test for breaks and blanks first.
bool is_invisible(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// write may take only part of the data or be interrupted by a signal, so it is repeated until
// nothing is left. On failure errno is left for the caller to report.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

QString createTextTransferFileName(const QDateTime& time, qint64 randomSuffix, int microsecond) {
    // The suffix is printed as eight hex digits, so 0xFFFFFFFF is the largest value that keeps the
    // name's length.
    if (randomSuffix < 0 || randomSuffix > 0xFFFFFFFFLL) throw std::out_of_range("randomSuffix");
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // A microsecond value outside 0 to 999999 falls back to the time's milliseconds: 45 ms becomes
    // 045000.
    const int micros = microsecond >= 0 && microsecond < 1'000'000 ? microsecond : t.msec() * 1000;
    return QStringLiteral("Text-%1%2%3-%4%5%6-%7-%8.txt")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'))
        .arg(micros, 6, 10, QLatin1Char('0'))
        .arg(randomSuffix, 8, 16, QLatin1Char('0'));
}

QString newTextTransferFileName() {
    unsigned char bytes[4] = {};
    // Without entropy the name is still unique by its microseconds, and the exclusive create
    // refuses a taken name anyway.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::memset(bytes, 0, sizeof bytes);
    // Each byte is widened before its shift, since a first byte of 0x80 or more would overflow an
    // int when shifted by 24. The bytes 0A 1B 2C 3D give 0a1b2c3d in the name.
    const qint64 value = (qint64(bytes[0]) << 24) | (qint64(bytes[1]) << 16) | (qint64(bytes[2]) << 8) | bytes[3];
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // This time holds whole seconds only, so the microseconds are passed separately from the same
    // clock reading.
    const QDateTime time = QDateTime::fromSecsSinceEpoch(now.tv_sec);
    return createTextTransferFileName(time, value, static_cast<int>(now.tv_nsec / 1000));
}

// Returns the folder's path, or an empty string on failure. An existing folder is accepted, and
// its mode is brought back to 0700 if it differs.
QString ensureStagingFolder(const QString& supportDirectory, const char* folder) {
    if (supportDirectory.isEmpty()) return {};
    if (pelvane::ensure_private_directory(QFile::encodeName(supportDirectory).toStdString())) return {};
    const QString path = QDir(supportDirectory).filePath(QString::fromLatin1(folder));
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing in the folder's place is refused
    // even when it points to a directory.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) return {};
    return path;
}

std::variant<SelectionEntry, SelectionError> stageTextTransferDraft(const QString& supportDirectory,
                                                                    const QString& text, bool isClipboard,
                                                                    const std::function<QString()>& generateFileName) {
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty()) return SelectionError{QStringLiteral("text.empty"), QStringLiteral("The text is empty.")};
    if (bytes.size() > max_text_bytes)
        return SelectionError{QStringLiteral("text.too_large"), QStringLiteral("The text is larger than 1 MiB.")};
    const QString folder = ensureStagingFolder(supportDirectory, text_staging_folder);
    if (folder.isEmpty())
        return SelectionError{QStringLiteral("text.write_failed"), QStringLiteral("The staging folder is unavailable.")};

    QString path;
    int fd = -1;
    // A name that is empty or contains a slash uses up one of the eight attempts, so a bad
    // generator cannot loop forever.
    for (int attempt = 0; attempt < name_attempts && fd < 0; ++attempt) {
        const QString name = generateFileName();
        if (name.isEmpty() || name.contains(u'/')) continue;
        path = QDir(folder).filePath(name);
        // O_EXCL makes the test for a taken name and the creation one step, so an existing file is
        // not overwritten.
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Only a taken name is worth another attempt; a full disk or missing rights would fail
        // again.
        if (fd < 0 && errno != EEXIST)
            return SelectionError{QStringLiteral("text.write_failed"), QString::fromLocal8Bit(std::strerror(errno))};
    }
    if (fd < 0)
        return SelectionError{QStringLiteral("text.name_unavailable"),
                              QStringLiteral("Could not allocate a unique text transfer file.")};
    const bool written = write_all(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) && ::fsync(fd) == 0;
    // Kept now because close and unlink may change errno before the message is built.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(QFile::encodeName(path).constData());
        return SelectionError{QStringLiteral("text.write_failed"), QString::fromLocal8Bit(std::strerror(saved))};
    }
    SelectionEntry entry;
    entry.path = path;
    entry.displayName = QFileInfo(path).fileName();
    entry.size = bytes.size();
    entry.isText = true;
    entry.isClipboard = isClipboard;
    entry.textSourceTitle = textSourceTitle(path);
    return entry;
}

std::optional<QString> textSourceTitle(const QString& path) {
    if (!QDir::isAbsolutePath(path)) return std::nullopt;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Only regular files go on to open, which would block on a named pipe without a writer.
    // O_NOFOLLOW repeats the link test at the open itself.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(title_read_bytes));
    std::size_t filled = 0;
    bool failed = false;
    // read may return fewer bytes than asked before the end of the file, so only 0 ends the loop
    // early.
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
    if (failed) return std::nullopt;
    bytes.resize(filled);

    // Drop a sequence cut off by the read limit.
    if (!bytes.empty()) {
        // Walks back over at most three continuation bytes to the last lead byte, then compares
        // the length it announces with the bytes present. If the last byte read is C3, it
        // announces 2 with only 1 there, so it is dropped; otherwise the strict decoder would
        // refuse the whole text.
        std::size_t start = bytes.size() - 1;
        int looked = 0;
        while (looked < 3 && start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) {
            --start;
            ++looked;
        }
        const auto lead = static_cast<unsigned char>(bytes[start]);
        const std::size_t announced = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (announced > bytes.size() - start) bytes.resize(start);
    }
    const auto code_points = decode_utf8_strict(bytes);
    if (!code_points) return std::nullopt;

    std::u32string title;
    int count = 0;
    bool space_pending = false;
    for (char32_t c : *code_points) {
        // Breaks before the first visible character are skipped; the first one after it ends the
        // title.
        if (is_line_break(c)) {
            if (!title.empty()) break;
            continue;
        }
        // A blank is only remembered, so a run of blanks becomes one space and trailing ones
        // vanish.
        if (is_blank(c)) {
            if (!title.empty()) space_pending = true;
            else space_pending = false;
            continue;
        }
        if (is_invisible(c)) continue;
        // A pending space is counted together with the character after it: at 19 code points the
        // pair would make 21, so the title ends there without a trailing space.
        count += space_pending ? 2 : 1;
        if (count > title_max_code_points) break;
        if (space_pending) title.push_back(U' ');
        title.push_back(c);
        space_pending = false;
    }
    if (title.empty()) return std::nullopt;
    return QString::fromStdU32String(title);
}

}  // namespace pelvane::ui::desktop
