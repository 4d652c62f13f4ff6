/*
 * Turns what the engine reports, such as error codes, peer names, sizes, durations and task
 * states, into texts, icon names and colour roles for the interface. The functions keep no state
 * beyond tables that stay unchanged after first use, so they can be called in any order. Codes go
 * through one of two tables to a catalogue key and from there through text() to the localization
 * passed in. Unlisted codes, platforms and file types have a general fallback; knownFailureMessage
 * instead returns nothing, which lets its caller choose.
 */
#include <pelvane/app/presentation.hpp>

#include <pelvane/ui/desktop/graphemes.hpp>

#include <arpa/inet.h>

#include <cmath>
#include <map>

namespace pelvane::app {
namespace {

using ui::l10n::PlainKey;

// Built on first use and shared by later calls. A code without a row here ends up as the general
// operation failed message in localizedMessage, so a new code needs a row to get its own text.
const std::map<QString, PlainKey>& message_keys() {
    static const std::map<QString, PlainKey> table{
        {"network_changed", PlainKey::messageNetworkChanged},
        {"connection_details_unavailable", PlainKey::messageConnectionDetailsUnavailable},
        {"connection_input_required", PlainKey::messageConnectionInputRequired},
        {"selection_limit", PlainKey::messageSelectionLimit},
        {"files_open_failed", PlainKey::messageFilesOpenFailed},
        {"media_limit", PlainKey::messageMediaLimit},
        {"media_unsupported", PlainKey::messageMediaUnsupported},
        {"media_cloud_unavailable", PlainKey::messageMediaCloudUnavailable},
        {"media_unavailable", PlainKey::messageMediaUnavailable},
        {"media_failed", PlainKey::messageMediaFailed},
        {"folder_open_failed", PlainKey::messageFolderOpenFailed},
        {"share_empty", PlainKey::messageShareEmpty},
        {"share_limit", PlainKey::messageShareLimit},
        {"share_permission", PlainKey::messageSharePermission},
        {"share_unsupported", PlainKey::messageShareUnsupported},
        {"share_failed", PlainKey::messageShareFailed},
        {"updates_stopped", PlainKey::messageUpdatesStopped},
        {"operation_failed", PlainKey::messageOperationFailed},
        {"unblock_unavailable", PlainKey::messageUnblockUnavailable},
        {"peer_unavailable", PlainKey::messagePeerUnavailable},
        {"invalid_selection", PlainKey::messageInvalidSelection},
        {"offer_unavailable", PlainKey::messageOfferUnavailable},
        {"transfer_not_retryable", PlainKey::messageTransferNotRetryable},
        {"transfer_not_controllable", PlainKey::messageTransferNotControllable},
        {"conflict_unavailable", PlainKey::messageConflictUnavailable},
        {"invalid_connection", PlainKey::messageInvalidConnection},
        {"connection_expired", PlainKey::messageConnectionExpired},
        {"connection_tampered", PlainKey::messageConnectionTampered},
        {"self_connection", PlainKey::messageSelfConnection},
        {"device_already_listed", PlainKey::messageDeviceAlreadyListed},
        {"invalid_device_name", PlainKey::messageInvalidDeviceName},
        {"device_name_unavailable", PlainKey::messageDeviceNameUnavailable},
        {"auto_receive_invalid_identity", PlainKey::messageAutoReceiveInvalidIdentity},
        {"auto_receive_not_verified", PlainKey::messageAutoReceiveNotVerified},
        {"auto_receive_unavailable", PlainKey::messageAutoReceiveUnavailable},
        {"relay_not_supported", PlainKey::messageRelayNotSupported},
        {"relay_invalid_port", PlainKey::messageRelayInvalidPort},
        {"relay_limit_reached", PlainKey::messageRelayLimitReached},
        {"relay_not_found", PlainKey::messageRelayNotFound},
        {"relay_unavailable", PlainKey::messageRelayUnavailable},
    };
    return table;
}

// Several codes may lead to one text: file.destination_exists and recovery.final_conflict both
// give the conflict message. A row here also makes isKnownFailure true for its code. Each code
// should stand here once, as the map drops a second row without notice.
const std::map<QString, PlainKey>& failure_keys() {
    static const std::map<QString, PlainKey> table{
        {"file.disk_full", PlainKey::taskFailureDiskFull},
        {"manifest.symlink_source", PlainKey::taskFailureSymlinkSource},
        {"manifest.nothing_to_send", PlainKey::taskFailureNothingToSend},
        {"file.permission_denied", PlainKey::taskFailurePermission},
        {"file.destination_unavailable", PlainKey::taskFailurePermission},
        {"file.unsafe_path", PlainKey::taskFailureUnsafeOffer},
        {"manifest.case_collision", PlainKey::taskFailureUnsafeOffer},
        {"manifest.total_size_mismatch", PlainKey::taskFailureUnsafeOffer},
        {"transfer.offer_too_large", PlainKey::taskFailureOfferTooLarge},
        {"transfer.duplicate_offer", PlainKey::taskFailureDuplicateOffer},
        {"transfer.peer_cancelled", PlainKey::taskFailurePeerCancelled},
        {"transfer.offer_rejected", PlainKey::taskFailureOfferRejected},
        {"lifecycle.receive_unavailable", PlainKey::taskFailureReceiveUnavailable},
        {"file.source_changed", PlainKey::taskFailureSourceChanged},
        {"file.source_permission", PlainKey::taskFailureSourceUnavailable},
        {"recovery.source_permission", PlainKey::taskFailureSourceUnavailable},
        {"recovery.source_unavailable", PlainKey::taskFailureSourceUnavailable},
        {"recovery.source_locator_missing", PlainKey::taskFailureSourceUnavailable},
        {"connection.peer_unreachable", PlainKey::taskFailurePeerUnreachable},
        {"connection.peer_unavailable", PlainKey::taskFailurePeerUnreachable},
        {"transport.timeout", PlainKey::taskFailurePeerUnreachable},
        {"transport.tls_handshake", PlainKey::taskFailureTls},
        {"identity.confirmation_rejected", PlainKey::taskFailureConfirmationRejected},
        {"identity.key_changed", PlainKey::taskFailureIdentityChanged},
        {"identity.peer_not_at_address", PlainKey::taskFailurePeerNotAtAddress},
        {"identity.device_blocked", PlainKey::taskFailureBlocked},
        {"identity.self_connection", PlainKey::taskFailureSelfConnection},
        {"file.conflict_requires_decision", PlainKey::taskFailureConflict},
        {"file.destination_exists", PlainKey::taskFailureConflict},
        {"recovery.final_conflict", PlainKey::taskFailureConflict},
        {"recovery.part_missing", PlainKey::taskFailureResumeDataLost},
        {"recovery.part_invalid", PlainKey::taskFailureResumeDataLost},
        {"recovery.non_contiguous_journal", PlainKey::taskFailureResumeDataLost},
        {"recovery.completed_file_missing", PlainKey::taskFailureResumeDataLost},
        {"file.remove_failed", PlainKey::taskFailureReceiveStorage},
        {"recovery.destination_permission", PlainKey::taskFailureReceiveStorage},
        {"recovery.destination_missing", PlainKey::taskFailureReceiveStorage},
        {"clipboard.peer_unsupported", PlainKey::taskFailureClipboardPeerUnsupported},
        {"clipboard.invalid_manifest", PlainKey::taskFailureClipboardInvalidManifest},
    };
    return table;
}

QString text(const AppLocalizations& l10n, PlainKey key) { return qstr(l10n.text(key)); }

// Accepts numeric IPv4 and IPv6 only, without looking up host names. The buffer has the size of an
// IPv6 address, which also holds the shorter IPv4 form. Characters outside Latin-1 become question
// marks and so fail to parse.
bool is_ip_address(const QString& host) {
    if (host.isEmpty()) return false;
    const QByteArray latin = host.toLatin1();
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, latin.constData(), buffer) == 1 || ::inet_pton(AF_INET6, latin.constData(), buffer) == 1;
}

// Gives the part after the last dot in lower case, so Trip.tar.GZ gives gz. A name without a dot
// comes back whole: a file called just png is treated as having that extension.
QString extension_of(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return (dot < 0 ? name : name.mid(dot + 1)).toLower();
}

// Only the label changes, the number stays as the formatter made it, so a size shown in MB still
// counts in units of 1024 times 1024 bytes.
QString replace_units(QString s) {
    s.replace(QStringLiteral("GiB"), QStringLiteral("GB"));
    s.replace(QStringLiteral("MiB"), QStringLiteral("MB"));
    s.replace(QStringLiteral("KiB"), QStringLiteral("KB"));
    return s;
}

}  // namespace

// Passes the length along because a string_view need not end in a zero byte. The result is a copy,
// so a view of a temporary string may be given.
QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// No code means no message. A code with the startup prefix carries its detail after the colon, so
// engine_startup:disk hands disk to the catalogue text; this is tested before the table, which
// matches whole codes only.
std::optional<QString> localizedMessage(const AppLocalizations& l10n, const std::optional<QString>& code) {
    if (!code) return std::nullopt;
    static const QString startup = QStringLiteral("engine_startup:");
    if (code->startsWith(startup)) {
        const std::string rest = code->mid(startup.size()).toStdString();
        return qstr(l10n.messageEngineStartup(rest));
    }
    const auto& table = message_keys();
    const auto it = table.find(*code);
    return text(l10n, it == table.end() ? PlainKey::messageOperationFailed : it->second);
}

std::optional<QString> knownFailureMessage(const AppLocalizations& l10n, const QString& code) {
    const auto& table = failure_keys();
    const auto it = table.find(code);
    if (it == table.end()) return std::nullopt;
    return text(l10n, it->second);
}

QString taskFailureMessage(const AppLocalizations& l10n, const QString& code) {
    return knownFailureMessage(l10n, code).value_or(text(l10n, PlainKey::taskFailureUnknown));
}

bool isKnownFailure(const QString& code) { return failure_keys().contains(code); }

bool isPeerDecisionFailure(const QString& code) {
    return code == u"transfer.offer_rejected" || code == u"transfer.peer_cancelled" ||
           code == u"identity.confirmation_rejected" || code == u"clipboard.peer_unsupported" ||
           code == u"clipboard.invalid_manifest";
}

// Replaces a few fixed forms of name by localized ones and leaves others as they are. After the
// prefix Manual or QR, the host is cut out of the rest and must be a numeric IP address, otherwise
// the name is returned whole: Manual studio:9000 has the host studio, so it stays.
QString peerName(const AppLocalizations& l10n, const QString& name) {
    if (name == u"Signed QR connection") return text(l10n, PlainKey::scannedDeviceName);
    QString rest;
    if (name.startsWith(QStringLiteral("Manual "))) rest = name.mid(7);
    else if (name.startsWith(QStringLiteral("QR "))) rest = name.mid(3);
    else return name;
    QString host;
    // An IPv6 address has colons of its own, so it stands in brackets; a missing closing bracket
    // leaves the host empty, which fails the check below.
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        host = close < 0 ? QString() : rest.mid(1, close - 1);
    } else {
        const qsizetype colon = rest.lastIndexOf(u':');
        if (colon >= 0) host = rest.left(colon);
    }
    if (!is_ip_address(host)) return name;
    return qstr(l10n.manualDeviceName(host.toStdString()));
}

// Makes a code of four hexadecimal digits from the id: fallback-7e-x2b9 loses its prefix, becomes
// 7E-X2B9, keeps 7E2B9 and gives 7E2B. The prefix has to go first because its letters f, a, b and
// c would count as digits. Fewer than four digits give four dashes instead of a shorter code.
QString shortDeviceCode(const QString& deviceId) {
    QString rest = deviceId.startsWith(QStringLiteral("fallback-")) ? deviceId.mid(9) : deviceId;
    rest = rest.toUpper();
    QString kept;
    for (QChar c : rest)
        if ((c >= u'A' && c <= u'F') || (c >= u'0' && c <= u'9')) kept.push_back(c);
    return kept.size() < 4 ? QStringLiteral("----") : kept.left(4);
}

// Looks for a part of the platform text in any letter case; the first match wins, so a text with
// both Android and Linux gives android. Only manual connection has to match in full.
QString deviceIcon(const QString& platform) {
    const QString p = platform.toLower();
    if (p.contains(u"android")) return QStringLiteral("android");
    if (p.contains(u"ios") || p.contains(u"iphone")) return QStringLiteral("apple");
    if (p.contains(u"mac")) return QStringLiteral("laptop");
    if (p.contains(u"windows")) return QStringLiteral("window");
    if (p.contains(u"linux")) return QStringLiteral("computer");
    if (p == u"manual connection") return QStringLiteral("link");
    return QStringLiteral("devices");
}

// The tests run in order of precedence: clipboard, text, number of items, then the extension. With
// more than one item the name no longer matters.
QString fileTypeIcon(const QString& name, qint64 itemCount, bool isClipboard, bool isText) {
    if (isClipboard) return isText ? QStringLiteral("paste") : QStringLiteral("image");
    if (isText) return QStringLiteral("text_fields");
    if (itemCount > 1) return QStringLiteral("folder_copy");
    static const QStringList images{"jpg", "jpeg", "png", "gif", "webp", "heic"};
    static const QStringList videos{"mp4", "mov", "mkv", "avi", "webm"};
    const QString ext = extension_of(name);
    if (images.contains(ext)) return QStringLiteral("image");
    if (videos.contains(ext)) return QStringLiteral("play");
    return QStringLiteral("file");
}

// Knows more kinds than fileTypeIcon and has its own icon names, so shot.dng is a camera picture
// here but a plain file there.
QString detailItemIcon(const QString& name, bool isDirectory) {
    if (isDirectory) return QStringLiteral("folder");
    static const QStringList photos{"jpg", "jpeg", "png", "gif", "webp", "heic", "raw", "dng"};
    static const QStringList films{"mp4", "mov", "mkv", "avi", "webm"};
    static const QStringList archives{"zip", "tar", "gz", "rar", "7z"};
    static const QStringList audio{"wav", "mp3", "aac", "flac", "m4a"};
    const QString ext = extension_of(name);
    if (photos.contains(ext)) return QStringLiteral("camera");
    if (films.contains(ext)) return QStringLiteral("film");
    if (archives.contains(ext)) return QStringLiteral("archive");
    if (audio.contains(ext)) return QStringLiteral("audio");
    return QStringLiteral("document");
}

QString transferBytes(const LocaleFormats& formats, qint64 bytes) {
    return replace_units(QString::fromStdString(formats.bytes(bytes)));
}

QString transferRate(const LocaleFormats& formats, qint64 bytesPerSecond) {
    return transferBytes(formats, bytesPerSecond) + QStringLiteral("/s");
}

std::pair<QString, QString> splitSize(const LocaleFormats& formats, qint64 bytes) {
    const QString text = transferBytes(formats, bytes);
    const qsizetype blank = text.lastIndexOf(u' ');
    if (blank <= 0) return {text, QString()};
    return {text.left(blank), text.mid(blank + 1)};
}

std::pair<QString, QString> splitRate(const LocaleFormats& formats, qint64 bytesPerSecond) {
    auto [number, unit] = splitSize(formats, bytesPerSecond);
    return {number, unit + QStringLiteral("/s")};
}

// 1048576 is 1024 times 1024, so 1572864 bytes give 1.5. QString::number writes a dot whatever the
// locale.
QString megabytes(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1); }

// Cuts off rather than rounds, and shows less detail the longer the time: 850 gives 850ms, 9870
// gives 9.8s, 12345 gives 12s, 65000 gives 1m 5s and 3725000 gives 1h 2m 5s. Negative input counts
// as zero and gives 0ms.
QString formatDuration(qint64 ms) {
    if (ms < 0) ms = 0;
    const qint64 hours = ms / 3'600'000;
    const qint64 minutes = ms / 60'000 % 60;
    const qint64 seconds = ms / 1000 % 60;
    if (hours >= 1) return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    if (ms >= 60'000) return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
    if (ms < 1000) return QStringLiteral("%1ms").arg(ms);
    if (ms >= 10'000) return QStringLiteral("%1s").arg(ms / 1000);
    return QStringLiteral("%1.%2s").arg(ms / 1000).arg(ms / 100 % 10);
}

// Rounds to whole seconds before splitting, so 59600 ms becomes 60 s and shows as 1 minute 0
// seconds, never as 60 seconds. From one hour on the seconds are left out. Negative times land in
// the text for under a second.
QString friendlyDuration(const AppLocalizations& l10n, qint64 ms) {
    if (ms < 1000) return text(l10n, PlainKey::transferCompletedUnderOneSecond);
    const qint64 s = std::max<qint64>(1, std::llround(static_cast<double>(ms) / 1000.0));
    const qint64 h = s / 3600;
    const qint64 m = s % 3600 / 60;
    if (h > 0) return qstr(l10n.durationHoursMinutes(h, m));
    if (m == 0) return qstr(l10n.durationSeconds(s % 60));
    return qstr(l10n.durationMinutesSeconds(m, s % 60));
}

// Counts grapheme clusters, so an emoji or accented letter made of several code points is not cut
// apart. Longer texts keep 17 clusters at the front and 10 at the end, which with the ellipsis
// makes 28 again; a short file extension stays visible.
QString middleEllipsis(const QString& text) {
    const QStringList chars = ui::desktop::graphemeClusters(text);
    if (chars.size() <= 28) return text;
    return chars.mid(0, 17).join(QString()) + QStringLiteral("…") + chars.mid(chars.size() - 10).join(QString());
}

QString taskStatusLabel(const AppLocalizations& l10n, TaskStatus status) {
    switch (status) {
    case TaskStatus::awaitingAcceptance: return text(l10n, PlainKey::taskAwaitingAcceptance);
    case TaskStatus::preparing: return text(l10n, PlainKey::taskPreparing);
    case TaskStatus::transferring: return text(l10n, PlainKey::taskTransferring);
    case TaskStatus::retrying: return text(l10n, PlainKey::taskRetrying);
    case TaskStatus::paused: return text(l10n, PlainKey::taskPaused);
    case TaskStatus::failed: return text(l10n, PlainKey::taskFailed);
    case TaskStatus::completed: return text(l10n, PlainKey::taskCompleted);
    case TaskStatus::cancelled: return text(l10n, PlainKey::taskCancelled);
    }
    return {};
}

ColorRole statusColorRole(TaskStatus status) {
    switch (status) {
    case TaskStatus::completed: return ColorRole::success;
    case TaskStatus::failed: return ColorRole::error;
    case TaskStatus::cancelled: return ColorRole::textMuted;
    case TaskStatus::paused: return ColorRole::warning;
    default: return ColorRole::brand;
    }
}

// Differs from statusColorRole in two states: retrying is a warning here and brand there, and
// cancelled is textSecondary instead of textMuted.
ColorRole detailsAccentColorRole(TaskStatus status) {
    switch (status) {
    case TaskStatus::completed: return ColorRole::success;
    case TaskStatus::failed: return ColorRole::error;
    case TaskStatus::cancelled: return ColorRole::textSecondary;
    case TaskStatus::paused:
    case TaskStatus::retrying: return ColorRole::warning;
    default: return ColorRole::brand;
    }
}

// Numbers outside the enumeration, such as -1, are read as transferring. The upper bound is
// cancelled, so that must stay the last enumerator.
TaskStatus taskStatusFromNumber(int status) {
    if (status < 0 || status > static_cast<int>(TaskStatus::cancelled)) return TaskStatus::transferring;
    return static_cast<TaskStatus>(status);
}

bool isControllable(TaskStatus status) {
    return status == TaskStatus::awaitingAcceptance || status == TaskStatus::preparing ||
           status == TaskStatus::transferring || status == TaskStatus::retrying || status == TaskStatus::paused;
}

// Together with isControllable this covers the eight states of taskStatusLabel, each in exactly
// one of the two; a new state has to be added to one of them.
bool isFinished(TaskStatus status) {
    return status == TaskStatus::completed || status == TaskStatus::failed || status == TaskStatus::cancelled;
}

QString selectionSummary(const AppLocalizations& l10n, const std::vector<GroupShape>& groups) {
    // One group can be named by its kind. A single plain file matches none of these cases and
    // falls through to the count below, as filesSelected(1).
    if (groups.size() == 1) {
        const GroupShape& g = groups.front();
        if (g.firstIsClipboard) return text(l10n, g.firstIsText ? PlainKey::clipboardText : PlainKey::clipboardImage);
        if (g.firstIsText) return text(l10n, PlainKey::textTransfer);
        if (g.isDirectory) return text(l10n, PlainKey::folderSelected);
    }
    const auto count = static_cast<std::int64_t>(groups.size());
    // One directory is enough to speak of items instead of files. An empty selection gives
    // filesSelected(0).
    const bool any_directory = std::any_of(groups.begin(), groups.end(), [](const GroupShape& g) { return g.isDirectory; });
    return qstr(any_directory ? l10n.itemsSelected(count) : l10n.filesSelected(count));
}

QString taskDiagnostic(const AppLocalizations& l10n, const TaskDiagnosticFields& f) {
    const auto or_unknown = [](const std::optional<QString>& v) {
        return (v && !v->isEmpty() ? *v : QStringLiteral("unknown")).toStdString();
    };
    QStringList lines{
        qstr(l10n.diagnosticTransferId(f.transferId.toStdString())),
        qstr(l10n.diagnosticDirection(f.send ? "send" : "receive")),
        qstr(l10n.diagnosticPeer(f.peer.toStdString())),
        qstr(l10n.diagnosticStatus(f.statusName.toStdString())),
        qstr(l10n.diagnosticProgress(f.verifiedBytes, f.totalBytes)),
        qstr(l10n.diagnosticErrorCode(or_unknown(f.errorCode))),
        qstr(l10n.diagnosticFailureStage(or_unknown(f.errorStage))),
        QString(),
        text(l10n, PlainKey::diagnosticDetail),
        f.errorMessage && !f.errorMessage->isEmpty() ? *f.errorMessage : text(l10n, PlainKey::diagnosticNoDetail),
    };
    return lines.join(u'\n');
}

// Makes a name fit for one line: each run of line breaks and tabs becomes one blank, so a carriage
// return and line feed together leave a single one. Blanks inside the name are kept, those at the
// ends trimmed.
QString notificationSenderName(const AppLocalizations& l10n, const QString& resolvedName) {
    QString name;
    bool in_run = false;
    for (QChar c : resolvedName) {
        if (c == u'\r' || c == u'\n' || c == u'\t') {
            if (!in_run) name.push_back(u' ');
            in_run = true;
            continue;
        }
        in_run = false;
        name.push_back(c);
    }
    name = name.trimmed();
    const QList<uint> code_points = name.toUcs4();
    // Counted in code points, so that a character held as a surrogate pair is not split. A name of
    // 60 becomes the first 47 and the ellipsis, 48 in all.
    if (code_points.size() > 48) {
        name = QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), 47) + QStringLiteral("…");
    }
    if (name.isEmpty()) return text(l10n, PlainKey::appName);
    return name;
}

}  // namespace pelvane::app
