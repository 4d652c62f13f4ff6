#pragma once
// What the transfer screens read: texts for message and failure codes, peer names, short
// device codes, icon names, sizes, rates, durations, status labels and colour roles, the
// selection heading and the diagnostic text of a transfer. Pure functions of their
// arguments and of one locale's catalogue and number formats.

#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/localization/locale_formats.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace pelvane::app {

using ui::l10n::AppLocalizations;
using ui::localization::LocaleFormats;

// Transfer statuses in the engine client's order.
enum class TaskStatus { awaitingAcceptance, preparing, transferring, retrying, paused, failed, completed, cancelled };

// A status as QML passes it; a number out of range reads as transferring.
TaskStatus taskStatusFromNumber(int status);

// Palette roles a status is drawn in; the theme turns them into colours.
enum class ColorRole { brand, success, error, warning, textMuted, textSecondary };

// Message codes of the shell controller ("engine_startup:<code>" included); none for none.
std::optional<QString> localizedMessage(const AppLocalizations& l10n, const std::optional<QString>& code);
std::optional<QString> knownFailureMessage(const AppLocalizations& l10n, const QString& code);
QString taskFailureMessage(const AppLocalizations& l10n, const QString& code);
bool isKnownFailure(const QString& code);
bool isPeerDecisionFailure(const QString& code);

// "Signed QR connection", "Manual <address>:<port>" and "QR [v6]:<port>" shown as the
// catalogue names them; any other name unchanged.
QString peerName(const AppLocalizations& l10n, const QString& name);
QString shortDeviceCode(const QString& deviceId);

// Icon names of the artwork in the QML module.
QString deviceIcon(const QString& platform);
QString fileTypeIcon(const QString& name, qint64 itemCount, bool isClipboard, bool isText);
QString detailItemIcon(const QString& name, bool isDirectory);

QString transferBytes(const LocaleFormats& formats, qint64 bytes);
QString transferRate(const LocaleFormats& formats, qint64 bytesPerSecond);
std::pair<QString, QString> splitSize(const LocaleFormats& formats, qint64 bytes);
std::pair<QString, QString> splitRate(const LocaleFormats& formats, qint64 bytesPerSecond);
QString megabytes(qint64 bytes);

QString formatDuration(qint64 ms);
QString friendlyDuration(const AppLocalizations& l10n, qint64 ms);

// At most 28 user-perceived characters: the first 17, "…" and the last 10.
QString middleEllipsis(const QString& text);

QString taskStatusLabel(const AppLocalizations& l10n, TaskStatus status);
ColorRole statusColorRole(TaskStatus status);
ColorRole detailsAccentColorRole(TaskStatus status);
bool isControllable(TaskStatus status);
bool isFinished(TaskStatus status);

// The shape of one send group that the selection heading reads.
struct GroupShape {
    bool isDirectory = false;
    bool firstIsClipboard = false;
    bool firstIsText = false;
};
QString selectionSummary(const AppLocalizations& l10n, const std::vector<GroupShape>& groups);

struct TaskDiagnosticFields {
    QString transferId;
    bool send = true;
    QString peer;  // already resolved
    QString statusName;
    qint64 verifiedBytes = 0;
    qint64 totalBytes = 0;
    std::optional<QString> errorCode;
    std::optional<QString> errorStage;
    std::optional<QString> errorMessage;
};
QString taskDiagnostic(const AppLocalizations& l10n, const TaskDiagnosticFields& fields);

// Texts of incoming notifications: a resolved sender name with runs of CR, LF and TAB made
// one blank, trimmed, cut to 47 code points and "…" past 48; `appName` when empty.
QString notificationSenderName(const AppLocalizations& l10n, const QString& resolvedName);

QString qstr(std::string_view text);

}  // namespace pelvane::app
