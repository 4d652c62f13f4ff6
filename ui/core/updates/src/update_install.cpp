// Download, verification, staging, the installer's hand-off and installation.

#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "controller_ops.hpp"
#include "files.hpp"

namespace pelvane::ui::updates {

namespace {

// Passed as the read cap for the build record, which holds one decimal number.
constexpr qint64 kMaxRecordFile = 64;
// Longest value allowed in the hand-off, in bytes. usableBundle applies it to the bundle path and
// writeHandoff to each line.
constexpr std::size_t kMaxHandoffValue = 4096;

// Decodes and re-encodes the bytes. A malformed sequence decodes to U+FFFD, which encodes back to
// other bytes, so the comparison fails.
bool validUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8() == QByteArray::fromStdString(text); }

// lstat: a regular file (a link does not count).
bool regularFile(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives nullopt when the file can't be read or its trimmed text isn't a whole decimal number that
// fits 64 bits. "121\n" gives 121, while "121x" and an empty file give nullopt.
std::optional<qint64> readNumber(const QString& path) {
    const auto bytes = files::readUpTo(path, kMaxRecordFile);
    if (!bytes) return std::nullopt;
    bool ok = false;
    const qint64 value = QString::fromUtf8(*bytes).trimmed().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

QString workFolder(const QString& support) { return QDir(support).filePath(kWorkFolder); }

}  // namespace

namespace install {

QString defaultExecutablePath() { return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")); }

// Derives the install folder from the executable's path and checks that it has the expected
// layout. For /opt/pelvane/bin/app the parent must be named "bin", and the result is /opt/pelvane.
// canSelfUpdateLinux and writeHandoff both rely on it, so self-update is offered under the same
// layout rules that the hand-off later applies.
std::optional<QString> usableBundle(const QString& executable) {
    if (executable.isEmpty() || !executable.startsWith(u'/')) return std::nullopt;
    const QFileInfo exe(executable);
    const QString bin = exe.absolutePath();
    if (QFileInfo(bin).fileName() != QLatin1String("bin")) return std::nullopt;
    const QString bundle = QFileInfo(bin).absolutePath();
    // Its path goes into the hand-off as one line.
    const std::string text = QFile::encodeName(bundle).toStdString();
    // The explicit length 3 makes the NUL part of the searched set; a plain C string would end
    // before it.
    if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos || !validUtf8(text) ||
        text.size() > kMaxHandoffValue)
        return std::nullopt;
    // The installer keeps the same two tests.
    if (bundle.contains(QLatin1String("/AppTranslocation/")) || bundle.startsWith(QLatin1String("/Volumes/")))
        return std::nullopt;
    struct stat st {};
    // lstat does not follow a link, so a bundle path that is itself a symbolic link is refused, as
    // are links in place of the two files tested next.
    if (::lstat(QFile::encodeName(bundle).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (!regularFile(bundle + QStringLiteral("/bundle-info")) ||
        !regularFile(bundle + QStringLiteral("/libexec/pelvane-update")))
        return std::nullopt;
    return bundle;
}

// Proves write access by creating and deleting a file, since permission bits alone don't reveal a
// read-only mount. The probe goes in the bundle's parent: for /opt/pelvane that is /opt.
bool canSelfUpdateLinux(const QString& executable, qint64 pid) {
    const auto bundle = usableBundle(executable);
    if (!bundle) return false;
    // The installer puts its staging and backup folders beside the bundle.
    const QByteArray probe =
        QFile::encodeName(QFileInfo(*bundle).absolutePath() + QStringLiteral("/.pelvane-update-probe-") +
                          QString::number(pid));
    // O_EXCL makes the call fail if the name already exists, so the unlink below removes a file
    // created here and not someone else's. The pid keeps two running instances from colliding on
    // the name.
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(probe.constData()) == 0;
}

// Returns nullopt on success and an error code on failure, so a value here means trouble.
// install() puts that code straight into m_error. The file holds one argument per line, and the
// lines are checked before anything is written, so a refused value leaves an earlier hand-off as
// it was.
std::optional<QString> writeHandoff(const HandoffInput& input) {
    const QString manual = QStringLiteral("manual_install");
    const auto bundle = usableBundle(input.executable);
    if (!bundle || !QDir::isAbsolutePath(input.support)) return manual;
    const QString work = workFolder(input.support);
    if (!files::makeFolders(work)) return manual;
    const QString package = work + u'/' + input.packageName;
    const QString health = QDir(input.support).filePath(kHealthFile);
    const std::vector<std::string> lines{
        "apply", "--platform", "linux",
        "--package", QFile::encodeName(package).toStdString(),
        "--app", QFile::encodeName(*bundle).toStdString(),
        "--wait-pid", std::to_string(input.pid),
        "--build", std::to_string(input.build),
        "--health", QFile::encodeName(health).toStdString(),
        "--work", QFile::encodeName(work).toStdString(),
        "--relaunch", input.relaunch ? "true" : "false"};
    // A crafted folder name must not add lines (flags) to the installer's arguments.
    std::string text;
    // The checks go by position in the list above: 4 is the package, 6 the bundle, 12 the health
    // file and 14 the work folder, and these must be absolute paths. Adding or moving an argument
    // means changing these indices too.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& value = lines[i];
        if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos || !validUtf8(value) ||
            value.size() > kMaxHandoffValue)
            return manual;
        if ((i == 4 || i == 6 || i == 12 || i == 14) && !value.starts_with('/')) return manual;
        text += value;
        text += '\n';
    }
    if (!files::writeReplacing(work + QStringLiteral("/handoff"), QByteArray::fromStdString(text))) return manual;
    return std::nullopt;
}

// Clears the staging records, the package and the partial downloads, except the partial of
// keepBuild. With keepBuild 121, "121.part" stays and "120.part" goes. Start-up passes 0, so the
// partial of a real build isn't spared. Files with other names are left alone.
void discard(const QString& work, qint64 keepBuild, const QString& packageName) {
    const QString kept = QString::number(keepBuild) + QStringLiteral(".part");
    // Hidden and System widen the listing to dot files, dangling links and special files, so that
    // leftovers of those kinds are matched by name too.
    const QStringList names = QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const bool part = name.endsWith(QLatin1String(".part")) && name != kept;
        if (part || name == QLatin1String("build") || name == QLatin1String("handoff") || name == kDigestFile ||
            name == packageName)
            (void)files::removeEntry(work + u'/' + name);
    }
}

// True when the path is a regular file of exactly this size whose SHA-256 equals the given hex
// text. Size and type are checked first, which spares hashing a file that can't match. It reads
// the whole file, so callers run it on the worker.
bool verifyPackage(const QString& path, qint64 size, const QString& sha256) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    // fstat looks at the descriptor that is read below, so the checked file and the hashed file
    // are the same even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buffer(1 << 20);
    qint64 total = 0;
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal can interrupt the read before data arrives; that is no failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        total += n;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The byte count is compared again because the file may have grown or shrunk since fstat. If
    // the context couldn't be created, ok is already false and the final call isn't reached.
    if (!ok || total != size || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex());
    // toHex gives lower-case digits and the comparison is exact, so the expected digest must be
    // lower case; UpdateNotice::parse lowers it. An empty digest, as from a notice without one, is
    // refused.
    return !sha256.isEmpty() && hex == sha256;
}

}  // namespace install

// ---- start-up clean-up ----

void UpdateController::Ops::startupCleanup(UpdateController* self, std::function<void()> done) {
    struct Outcome {
        // Zero means that no staged package was accepted.
        qint64 staged = 0;
    };
    const QString support = Ops::support(self);
    const qint64 current = self->m_currentBuild;
    const bool stopAfterHealth = self->m_channel == UpdateChannel::linuxWebsite && !self->m_canSelfUpdate;
    HandoffInput input = handoffInput(self, false);
    onWorker<Outcome>(
        self,
        [support, current, stopAfterHealth, input]() mutable {
            Outcome outcome;
            if (support.isEmpty()) return outcome;
            // The installer is given this same path as --health. It is written before the other
            // steps, and also where self-update isn't possible; if the write fails, staged files
            // are left untouched.
            if (!files::writeReplacing(QDir(support).filePath(kHealthFile), QByteArray::number(current)))
                return outcome;
            if (stopAfterHealth) return outcome;
            const QString work = workFolder(support);
            // Without "build" nothing goes: a partial download stays for resumption.
            if (!QFileInfo::exists(work + QStringLiteral("/build"))) return outcome;
            const auto build = readNumber(work + QStringLiteral("/build"));
            // A staged build 121 is kept while 120 runs. Once 121 itself runs, or the record is
            // unreadable, the staged files are stale and are discarded below.
            if (build && *build > current) {
                // Downloaded code is handed on only while it is the package that was verified.
                const auto digest = files::readUpTo(work + u'/' + kDigestFile, 256);
                // The record is "size digest" with a single space, as stage() writes it. Any other
                // number of parts leaves sizeOk false and leads to the discard.
                const QStringList parts = digest ? QString::fromUtf8(*digest).split(u' ') : QStringList();
                bool sizeOk = false;
                const qint64 size = parts.size() == 2 ? parts[0].toLongLong(&sizeOk) : 0;
                if (sizeOk && install::verifyPackage(work + u'/' + input.packageName, size, parts[1])) {
                    // The input was built before the staged build was known, so the number from
                    // the record is filled in here; this is why the lambda is mutable.
                    input.build = *build;
                    (void)install::writeHandoff(input);
                    outcome.staged = *build;
                    return outcome;
                }
            }
            install::discard(work, 0, input.packageName);
            return outcome;
        },
        [self, done](Outcome outcome) {
            if (outcome.staged > 0) {
                self->m_stagedBuild = outcome.staged;
                self->notify();
            }
            done();
        });
}

// ---- download ----

void UpdateController::download(std::function<void()> done) {
    // The later steps call done without testing it, so an empty callback is wrapped here.
    auto finish = [done] {
        if (done) done();
    };
    if (!m_notice || busy() || staged() || !websiteChannel() ||
        (m_channel == UpdateChannel::linuxWebsite && !m_canSelfUpdate))
        return finish();
    m_downloading = true;
    m_error.reset();
    m_downloadedBytes = 0;
    notify();
    m_stagedBuild = 0;  // _discard's, without a notification
    const QString work = workFolder(Ops::support(this));
    const qint64 build = m_notice->build();
    const qint64 size = m_notice->packageSize();
    const QString packageName = packageFileName(*m_channel);
    Ops::onWorker<std::optional<qint64>>(
        this,
        [work, build, size, packageName]() -> std::optional<qint64> {
            if (!files::makeFolders(work)) return std::nullopt;
            install::discard(work, build, packageName);
            const QFileInfo part(work + u'/' + QString::number(build) + QStringLiteral(".part"));
            qint64 offset = part.exists() ? part.size() : 0;
            // A partial larger than the announced package can't be a prefix of it, so the transfer
            // starts from zero. With size 1000, a part of 400 resumes at 400 and one of 1200
            // restarts at 0.
            if (size < offset) offset = 0;
            return offset;
        },
        [this, finish, size](std::optional<qint64> offset) {
            if (!offset) return Ops::finishDownload(this, false, finish);
            // A part that already holds the whole package needs no request.
            if (*offset > 0 && *offset == size) {
                m_downloadedBytes = *offset;
                return Ops::stage(this, finish);
            }
            Ops::transfer(this, *offset, false, finish);
        });
}

void UpdateController::Ops::transfer(UpdateController* self, qint64 offset, bool retried, std::function<void()> done) {
    const QString work = workFolder(support(self));
    DownloadRequest request;
    request.url = QUrl(self->m_notice->packageUrl(), QUrl::StrictMode);
    request.partPath = work + u'/' + QString::number(self->m_notice->build()) + QStringLiteral(".part");
    request.offset = offset;
    request.maxSize = self->m_notice->packageSize();
    request.progressInterval = self->m_options.progressInterval;
    request.caFile = self->m_service.caFile;
    self->m_downloadedBytes = offset;
    self->m_http->download(
        request,
        [self](qint64 bytes) {
            // Drops progress that arrives after the download has ended, so that it can't change
            // the count or trigger a notification.
            if (!self->m_downloading) return;
            self->m_downloadedBytes = bytes;
            self->notify();
        },
        [self, offset, retried, done](DownloadResult result) {
            // The server no longer has that range (the package changed): start again once.
            if (!result.ok && result.status == 416 && offset > 0 && !retried) return transfer(self, 0, true, done);
            if (!result.ok) return finishDownload(self, false, done);
            self->m_downloadedBytes = result.size;
            stage(self, done);
        });
}

// Turns a complete partial into the staged package. Verification comes before the rename, so the
// package name is given only to a file that matched. "build" and the digest record follow; if the
// process stops between them, start-up finds no usable digest and discards the lot.
void UpdateController::Ops::stage(UpdateController* self, std::function<void()> done) {
    const QString work = workFolder(support(self));
    const qint64 build = self->m_notice->build();
    const qint64 size = self->m_notice->packageSize();
    const QString sha = self->m_notice->packageSha256();
    HandoffInput input = handoffInput(self, false);
    input.build = build;
    onWorker<bool>(
        self,
        [work, build, size, sha, input] {
            const QString part = work + u'/' + QString::number(build) + QStringLiteral(".part");
            // A mismatching partial is deleted, as resuming from it would only lead to the same
            // failure.
            if (!install::verifyPackage(part, size, sha)) {
                (void)files::removeEntry(part);
                return false;
            }
            const QString package = work + u'/' + input.packageName;
            if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(package).constData()) != 0) return false;
            if (!files::writeReplacing(work + QStringLiteral("/build"), QByteArray::number(build)) ||
                !files::writeReplacing(work + u'/' + kDigestFile, QByteArray::number(size) + ' ' + sha.toLatin1()))
                return false;
            (void)install::writeHandoff(input);
            return true;
        },
        [self, build, done](bool ok) {
            if (ok) {
                // Set before finishDownload, because its callback may be install(), which requires
                // staged().
                self->m_stagedBuild = build;
                self->m_readyPromptPending = true;
            }
            finishDownload(self, ok, done);
        });
}

void UpdateController::Ops::finishDownload(UpdateController* self, bool ok, std::function<void()> done) {
    if (!ok) self->m_error = QStringLiteral("failed");
    // Cleared before done runs: with downloadAndInstall, done leads to install(), which turns back
    // while busy().
    self->m_downloading = false;
    self->notify();
    done();
}

// ---- install ----

void UpdateController::install(std::function<void()> done) {
    auto finish = [this, done] {
        m_installing = false;
        notify();
        if (done) done();
    };
    if (!staged() || busy()) {
        if (done) done();
        return;
    }
    // An active transfer postpones the installation. The staged package stays, so install() can be
    // called again later.
    if (m_transferActive && m_transferActive()) {
        m_error = QStringLiteral("waiting");
        notify();
        if (done) done();
        return;
    }
    m_installing = true;
    m_error.reset();
    notify();
    // The hand-off is written anew with true, replacing the one that staging or start-up wrote
    // with false.
    const HandoffInput input = Ops::handoffInput(this, true);
    Ops::onWorker<std::optional<QString>>(
        this, [input] { return install::writeHandoff(input); },
        [this, finish](std::optional<QString> code) {
            m_error = code;
            if (code) return finish();
            Ops::invoke(this, "pelvane/desktop", "applyUpdate", [this, finish](std::optional<channels::Value> reply) {
                if (reply) return finish();
                m_error = QStringLiteral("failed");
                // Quitting later must not relaunch unasked.
                const HandoffInput quiet = Ops::handoffInput(this, false);
                // finish waits for this rewrite, so m_installing stays set until the quiet
                // hand-off has been tried. Its outcome is ignored and "failed" remains the
                // reported error.
                Ops::onWorker<bool>(
                    this, [quiet] { return !install::writeHandoff(quiet).has_value(); }, [finish](bool) { finish(); });
            });
        });
}

void UpdateController::downloadAndInstall(std::function<void()> done) {
    // install() also runs after a failed download, but its staged() test then ends it and leaves
    // the download's error in place. If a package is already staged, download() returns at once
    // and installation goes ahead.
    download([this, done] { install(done); });
}

}  // namespace pelvane::ui::updates
