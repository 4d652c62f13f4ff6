/*
 * Keeps the user's choices for received files (target folder, saving of media, name conflicts) as
 * small text files in the support directory and mirrors them in members. Start-up settles a folder
 * name, waits for two host calls and then loads the files; later changes write the file first and
 * update the member only on success. One busy flag covers both kinds of change: a request that
 * arrives during another is dropped, though its callback still runs. Diagnostics wait until
 * flushDiagnostics and then go out one at a time.
 */
#include <pelvane/ui/files/receive_preferences.hpp>

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/l10n/lookup.hpp>
#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pelvane::ui::files {

namespace {

constexpr int kMaxPendingDiagnostics = 16;
const char* const kDesktop = "pelvane/desktop";

// Reads a whole settings file; none when it is missing or cannot be read (errno in `error`).
std::optional<QByteArray> read_settings(const QString& path, int* error) {
    *error = 0;
    QFile file(path);
    // Cleared first so that a failed open does not report a number left over from an earlier call.
    errno = 0;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = errno;
        return std::nullopt;
    }
    QByteArray content = file.readAll();
    if (file.error() != QFile::NoError) {
        *error = errno ? errno : EIO;
        return std::nullopt;
    }
    return content;
}

// Gives the word stored on disk, which parse_policy must also know. `ask` and a value outside the
// enum both reach the last return.
QString policy_name(models::ConflictPolicy policy) {
    switch (policy) {
    case models::ConflictPolicy::rename: return "rename";
    case models::ConflictPolicy::overwrite: return "overwrite";
    case models::ConflictPolicy::skip: return "skip";
    case models::ConflictPolicy::ask: break;
    }
    return "ask";
}

// The match is exact, without trimming: "skip" gives skip, but "skip" with a newline after it, or
// an unknown word, gives ask.
models::ConflictPolicy parse_policy(const QByteArray& text) {
    if (text == "rename") return models::ConflictPolicy::rename;
    if (text == "overwrite") return models::ConflictPolicy::overwrite;
    if (text == "skip") return models::ConflictPolicy::skip;
    return models::ConflictPolicy::ask;
}

// Runs `fn` from the event loop of `context`, after the caller has returned. Qt drops the call if
// `context` is destroyed first.
void later(QObject* context, std::function<void()> fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

// Writes a sibling temporary file, syncs it and renames it over the target, so a reader finds
// either the old content or the whole new one. Returns 0 or the errno of the failed step. The
// directory must exist already, as nothing here creates it.
int writeSettingsFile(const QString& path, const QByteArray& content) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, static_cast<size_t>(content.size() - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because close and unlink may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.constData());
            return error;
        }
        written += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return error;
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return error;
    }
    return 0;
}

ReceivePreferences& ReceivePreferences::instance() {
    static auto* preferences = new ReceivePreferences;  // lives for the process
    return *preferences;
}

ReceivePreferences::ReceivePreferences() = default;

QString ReceivePreferences::defaultDirectory(const QString& downloadsPath, const QString& folderName) {
    if (downloadsPath.endsWith('/')) return downloadsPath + folderName;
    return downloadsPath + "/" + folderName;
}

// The folder name follows the stored language override, else the system locale hook, else "en". If
// restoreReceiveDirectory fails, `done` gets the failure and the saved settings stay unread; the
// answer to restoreSendSources is ignored. Until finishInitialize succeeds, the receive directory
// is the default path, neither created nor resolved.
void ReceivePreferences::initialize(const QString& support, const QString& downloadsPath, Reply<QString> done) {
    m_support = support;
    QString locale;
    if (auto stored = localization::LocaleController::storedOverride(support))
        locale = QString::fromStdString(stored->to_string());
    else
        locale = m_systemLocale ? m_systemLocale() : QString("en");
    m_folderName = ReceiveFolderName::load(support, locale, [this](const QString& line) { reportDiagnostic(line); });
    m_receiveDirectory = defaultDirectory(downloadsPath, m_folderName);
    if (!m_host) {
        later(this, [done] { done(Failure::stateError("no host messenger")); });
        return;
    }
    channels::MethodChannel desktop(*m_host, kDesktop);
    desktop.invokeMethod(
        "restoreReceiveDirectory", {},
        [this, downloadsPath, done](channels::MethodResponse response) {
            if (!response.ok()) {
                done(hostFailure(response));
                return;
            }
            channels::MethodChannel(*m_host, kDesktop)
                .invokeMethod(
                    "restoreSendSources", {},
                    [this, downloadsPath, done](channels::MethodResponse) { finishInitialize(downloadsPath, done); },
                    this);
        },
        this);
}

void ReceivePreferences::finishInitialize(const QString& downloadsPath, Reply<QString> done) {
    const QString default_directory = defaultDirectory(downloadsPath, m_folderName);
    int error = 0;
    // A settings file that cannot be read (its path too long, for one) counts as missing.
    auto saved = read_settings(m_support + "/receive-directory", &error);
    QString directory;
    bool use_default = true;
    if (saved && !saved->isEmpty()) {
        const QString path = QString::fromUtf8(*saved);
        const QString resolved = QFileInfo(path).canonicalFilePath();
        if (!resolved.isEmpty() && QFileInfo(resolved).isDir()) {
            directory = resolved;
            use_default = false;
        } else {
            // The saved folder is gone: this run uses the default one; the file stays.
            const int gone = QFileInfo::exists(path) ? ENOTDIR : ENOENT;
            reportDiagnostic(QString("saved_dir_unavailable errno=%1").arg(gone));
            m_errorCode = QString("settings");
        }
    }
    if (use_default) {
        errno = 0;
        if (!QDir().mkpath(default_directory))
            reportDiagnostic(QString("default_dir_create_failed errno=%1").arg(errno));
        directory = QFileInfo(default_directory).canonicalFilePath();
        // This exit comes before the album and policy files are read, so those members keep the
        // values they had.
        if (directory.isEmpty()) {
            emit changed();
            done(Failure::stateError("receive directory cannot be resolved: " + default_directory));
            return;
        }
    }
    m_receiveDirectory = directory;
    auto album = read_settings(m_support + "/receive-album", &error);
    // No readable file means on. A file must hold exactly "true", so "false" or an empty file
    // means off.
    m_saveMedia = !album || *album == "true";
    auto policy = read_settings(m_support + "/receive-conflict-policy", &error);
    m_conflictPolicy = policy ? parse_policy(*policy) : models::ConflictPolicy::ask;
    emit changed();
    done(m_receiveDirectory);
}

// With a value, stores the media switch; without one, asks the host for a folder, saves it and
// passes it on. m_busy stays set until `finish` runs, which for a folder is after the last host
// reply.
void ReceivePreferences::change(std::optional<bool> saveMedia, std::function<void()> done) {
    auto finish = [this, done] {
        m_busy = false;
        emit changed();
        if (done) done();
    };
    if (m_busy) {
        if (done) later(this, done);
        return;
    }
    m_busy = true;
    emit changed();
    if (saveMedia) {
        const int error = writeSettingsFile(m_support + "/receive-album", *saveMedia ? "true" : "false");
        if (error == 0) {
            m_saveMedia = *saveMedia;
            m_errorCode.reset();
        } else {
            m_errorCode = QString("settings");
        }
        later(this, finish);
        return;
    }
    if (!m_host) {
        m_errorCode = QString("settings");
        later(this, finish);
        return;
    }
    channels::MethodChannel(*m_host, kDesktop)
        .invokeMethod(
            "selectReceiveDirectory", {},
            [this, finish](channels::MethodResponse response) {
                if (!response.ok()) {
                    m_errorCode = QString("settings");
                    finish();
                    return;
                }
                const auto path = response.value.qstring();
                if (!path || path->isEmpty()) {
                    finish();  // cancelled
                    return;
                }
                // The file comes first: if the write fails, the old folder remains in memory and
                // the host is not told.
                if (writeSettingsFile(m_support + "/receive-directory", path->toUtf8()) != 0) {
                    m_errorCode = QString("settings");
                    finish();
                    return;
                }
                m_receiveDirectory = *path;
                m_errorCode.reset();
                // The file is written: a host that fails to take the new folder is only a diagnostic.
                channels::MethodChannel(*m_host, kDesktop)
                    .invokeMethod(
                        "configure", channels::Value::map({{"receiveDirectory", channels::Value(*path)}}),
                        [this, finish](channels::MethodResponse configured) {
                            if (!configured.ok()) reportDiagnostic("configure_failed");
                            finish();
                        },
                        this);
            },
            this);
}

// Does its work before returning, so m_busy is set only during this call and only `done` is
// queued. Choosing the current policy writes nothing. After a failed write the old policy stays.
void ReceivePreferences::changeConflictPolicy(models::ConflictPolicy policy, std::function<void()> done) {
    if (m_busy || policy == m_conflictPolicy) {
        if (done) later(this, done);
        return;
    }
    m_busy = true;
    emit changed();
    if (writeSettingsFile(m_support + "/receive-conflict-policy", policy_name(policy).toUtf8()) == 0) {
        m_conflictPolicy = policy;
        m_errorCode.reset();
    } else {
        m_errorCode = QString("conflict_settings");
    }
    m_busy = false;
    emit changed();
    if (done) later(this, done);
}

// Before flushDiagnostics, the first 16 lines are kept and later ones dropped. Afterwards a line
// goes straight to the sink, or nowhere if none is set.
void ReceivePreferences::reportDiagnostic(const QString& line) {
    if (m_engineReady) {
        if (m_sink) m_sink(line, [] {});
        return;
    }
    if (m_pending.size() < kMaxPendingDiagnostics) m_pending.push_back(line);
}

void ReceivePreferences::flushDiagnostics(std::function<void()> done) {
    // Set before the list is taken, so a line reported while the old ones are being sent goes to
    // the sink and not into a list that has already been emptied.
    m_engineReady = true;
    QStringList lines = std::exchange(m_pending, {});
    sendPending(std::move(lines), std::move(done));
}

// Hands the rest of the lines to the sink's continuation, which calls back here: with a, b and c,
// b goes out only once the sink has finished with a. `done` runs after the last line, or at once
// when there are no lines or no sink.
void ReceivePreferences::sendPending(QStringList lines, std::function<void()> done) {
    if (lines.isEmpty() || !m_sink) {
        if (done) done();
        return;
    }
    const QString line = lines.takeFirst();
    m_sink(line, [this, lines = std::move(lines), done = std::move(done)]() mutable {
        sendPending(std::move(lines), std::move(done));
    });
}

namespace ReceiveFolderName {

// Accepts 1 to 64 UTF-16 units. The ban on a leading dot also rules out "." and "..". Trailing
// dots and spaces and the listed characters are ones Windows does not take in file names, and "/"
// would split the path on other systems too.
bool isSafe(const QString& name) {
    if (name.isEmpty() || name.size() > 64) return false;
    if (name.startsWith('.') || name.endsWith('.') || name.endsWith(' ')) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f) return false;
        if (QStringView(u"/\\:*?\"<>|").contains(c)) return false;
    }
    return true;
}

// An unsupported locale leaves `name` empty, which isSafe refuses, so it ends in the same fallback
// as a translated name that breaks the rules.
QString forLocale(const QString& locale) {
    using namespace localization;
    const AppLocale resolved = resolve_app_locale(AppLocale::parse(locale.toStdString()), app_supported_locales());
    QString name;
    try {
        auto table = l10n::lookup_app_localizations(resolved);
        const auto text = table->appName();
        name = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    } catch (const l10n::UnsupportedLocale&) {
    }
    return isSafe(name) ? name : QString("Pelvane");
}

// A saved name wins over the locale, so the folder keeps its name when the language changes later.
// A missing file is the normal first run and is not reported; an unreadable or refused one is, and
// then a fresh name is stored as well. If storing fails, the name still serves for this run.
QString load(const QString& support, const QString& locale, const std::function<void(const QString&)>& report) {
    const QString path = support + "/receive-folder-name";
    int error = 0;
    if (auto saved = read_settings(path, &error)) {
        const QString name = QString::fromUtf8(*saved).trimmed();
        if (isSafe(name)) return name;
        report("folder_unsafe_saved");
    } else if (error != ENOENT) {
        report(QString("folder_read_failed errno=%1").arg(error));
    }
    const QString name = forLocale(locale);
    if (const int failed = writeSettingsFile(path, name.toUtf8()); failed != 0)
        report(QString("folder_persist_failed errno=%1").arg(failed));
    return name;
}

}  // namespace ReceiveFolderName

}  // namespace pelvane::ui::files
