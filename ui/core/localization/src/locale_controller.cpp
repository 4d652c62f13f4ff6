/*
 * Holds the user's language override in memory and keeps one small file in step with it. The
 * constructor queues a read, and a choice made before it runs takes precedence. Each choice gets a
 * new generation number and queues a write; the event loop runs the queue one job per turn, and a
 * write whose number is no longer current does nothing, so quick choices end in one change to the
 * file. Without a running Qt event loop nothing is read or written.
 */
#include <pelvane/ui/localization/locale_controller.hpp>

#include <QDir>
#include <QFile>
#include <QTimer>

#include <pelvane/base/private_directory.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

namespace pelvane::ui::localization {
namespace {

constexpr auto file_name = "locale_preference";

QString path_in(const QString& directory) { return QDir(directory).filePath(QString::fromLatin1(file_name)); }

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

QString application_support_directory() {
    QString dir = qEnvironmentVariable("PELVANE_SUPPORT_DIR");
    if (!dir.isEmpty()) return dir;
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/Pelvane");
}

LocaleController::LocaleController(DirectoryLookup directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {
    QTimer::singleShot(0, this, &LocaleController::restore);
}

QString LocaleController::localeTag() const {
    return locale_ ? QString::fromStdString(locale_->language_tag()) : QString();
}

// Trims white space, then compares with the "-" form of the selectable locales and returns the
// list's own entry: " PT-br " gives pt-BR, while "pt" and "pt_BR" give none.
std::optional<AppLocale> LocaleController::parseOverride(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    for (const AppLocale& l : selectable_locales())
        if (same_ascii_case_insensitive(l.language_tag(), text)) return l;
    return std::nullopt;
}

std::optional<AppLocale> LocaleController::storedOverride(const QString& directory) {
    QFile file(path_in(directory));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = file.read(256);  // a tag is a few bytes; anything longer is no tag
    return parseOverride(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

void LocaleController::restore() {
    const auto stored = storedOverride(directory_());
    restoring_ = false;
    // user_chose_ also covers a choice to clear the override, which an empty locale_ alone could
    // not tell from no choice at all.
    if (stored && !user_chose_ && stored != locale_) {
        locale_ = stored;
        emit localeChanged();
    }
    // Writes may have been queued meanwhile; then runNext sends settled() once it finds the queue
    // empty.
    if (!busy()) emit settled();
}

// An empty or blank tag clears the override; an unknown one is ignored and leaves the current
// choice.
void LocaleController::setLocaleTag(const QString& tag) {
    if (tag.trimmed().isEmpty()) return setLocale(std::nullopt);
    if (auto locale = parseOverride(tag.toStdString())) setLocale(locale);
}

void LocaleController::setLocale(const std::optional<AppLocale>& locale) {
    user_chose_ = true;
    if (locale != locale_) {
        locale_ = locale;
        emit localeChanged();
    }
    // An unchanged choice also takes a new number and is written again, although it notifies
    // nobody.
    const quint64 generation = ++generation_;
    enqueue([this, locale, generation] { write(locale, generation); });
}

void LocaleController::enqueue(std::function<void()> job) {
    writes_.push_back(std::move(job));
    // running_ stays set until runNext finds the queue empty, so a second chain of timers is not
    // started.
    if (!running_) {
        running_ = true;
        QTimer::singleShot(0, this, &LocaleController::runNext);
    }
}

void LocaleController::runNext() {
    if (writes_.empty()) {
        running_ = false;
        if (!busy()) emit settled();
        return;
    }
    auto job = std::move(writes_.front());
    writes_.pop_front();
    job();
    QTimer::singleShot(0, this, &LocaleController::runNext);
}

// File-system failures are ignored: the choice stays in memory and the next start follows
// the last file that was written.
void LocaleController::write(const std::optional<AppLocale>& locale, quint64 generation) {
    if (generation != generation_) return;  // a later choice supersedes this one
    const QString directory = directory_();
    const QString target = path_in(directory);
    if (!locale) {
        QFile::remove(target);
        return;
    }
    const std::string tag = locale->language_tag();
    // A locale outside the selectable list stays in memory only; the file keeps its earlier
    // content.
    if (!parseOverride(tag)) return;
    if (pelvane::ensure_private_directory(QFile::encodeName(directory).toStdString())) return;
    const QString temporary = target + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return;
    // The mode given to open applies only to a newly created file; a temporary left from before
    // would keep its old one.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return;
    // flush moves Qt's buffer to the kernel, and only then can fsync put the bytes on disk ahead
    // of the rename.
    const bool written = file.write(tag.data(), static_cast<qint64>(tag.size())) == static_cast<qint64>(tag.size()) &&
                         file.flush() && ::fsync(file.handle()) == 0;
    file.close();
    if (!written || generation != generation_) {
        QFile::remove(temporary);
        return;
    }
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
        QFile::remove(temporary);
}

}  // namespace pelvane::ui::localization
