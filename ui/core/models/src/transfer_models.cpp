/*
 * Derives the values the UI shows from transfer records and exposes those records to views as list
 * rows. Optional fields leave as a QVariant that is invalid when the field is absent, and both
 * progress() methods share one calculation. RecordListModel maps the properties of its row type to
 * roles by position, so roleNames() and data() must keep the same numbering. The last part turns
 * host responses into Failure values, and those into display text or a short diagnostic code.
 */
#include <pelvane/ui/models/list_models.hpp>
#include <pelvane/ui/models/outcome.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <pelvane/channels/messenger.hpp>

#include <QMetaEnum>
#include <QMetaProperty>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace pelvane::ui::models {

// Clamps before the cast, since a value above the signed maximum would otherwise turn negative:
// 2^63 gives 9223372036854775807.
std::int64_t narrow(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value, max));
}

// Rewrites the enum key in snake case by putting an underscore before each capital, so a key
// fooBar becomes "foo_bar".
QString messageCodeFor(DashboardErrorCode code) {
    const char* name = QMetaEnum::fromType<DashboardErrorCode>().valueToKey(static_cast<int>(code));
    QString out;
    // valueToKey() returns null for a value without a key; testing the pointer first makes that
    // case an empty string.
    for (const char* p = name; p && *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            out += '_';
            out += QChar(*p - 'A' + 'a');
        } else {
            out += QChar(*p);
        }
    }
    return out;
}

namespace {
QVariant optional_value(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }

// A known total wins over the completed flag: 50 of 200 gives 0.25 even when completed, and 250 of
// 200 is held at 1.0. Without a total, only completion yields a figure; otherwise there is none,
// which keeps an unknown total apart from 0.0 and avoids dividing by zero.
std::optional<double> progress_of(qint64 total, qint64 transferred, bool completed) {
    if (total > 0) return std::clamp(static_cast<double>(transferred) / static_cast<double>(total), 0.0, 1.0);
    if (completed) return 1.0;
    return std::nullopt;
}
}  // namespace

QVariant IncomingOffer::textPreviewValue() const { return optional_value(textPreview); }

std::optional<double> TransferTask::progress() const {
    return progress_of(totalBytes, transferredBytes, status == TransferTaskStatus::completed);
}

bool TransferTask::requiresSourceReselection() const {
    static const QStringList codes = {"file.source_permission", "file.source_changed", "recovery.source_permission",
                                      "recovery.source_unavailable", "recovery.source_locator_missing"};
    return errorCode && codes.contains(*errorCode);
}

// Builds on requiresSourceReselection(), so a code added to that list also becomes non-retryable
// here. A task without an error code gives false.
bool TransferTask::isNonRetryable() const {
    return requiresSourceReselection() ||
           (errorCode && (*errorCode == "clipboard.peer_unsupported" || *errorCode == "clipboard.invalid_manifest"));
}

QVariant TransferTask::textPreviewValue() const { return optional_value(textPreview); }
QVariant TransferTask::errorCodeValue() const { return optional_value(errorCode); }
QVariant TransferTask::errorStageValue() const { return optional_value(errorStage); }
QVariant TransferTask::errorMessageValue() const { return optional_value(errorMessage); }
QVariant TransferTask::symlinkSummaryValue() const {
    return symlinkSummary ? QVariant::fromValue(*symlinkSummary) : QVariant();
}
QVariant TransferTask::progressValue() const {
    auto p = progress();
    return p ? QVariant(*p) : QVariant();
}

QVariant RelaySnapshot::fixedPortValue() const { return fixedPort ? QVariant(*fixedPort) : QVariant(); }

std::optional<double> TransferDetailItem::progress() const {
    return progress_of(totalBytes, transferredBytes, status == TransferDetailItemStatus::completed);
}
QVariant TransferDetailItem::activeChildValue() const {
    return activeChild ? QVariant::fromValue(*activeChild) : QVariant();
}
QVariant TransferDetailItem::progressValue() const {
    auto p = progress();
    return p ? QVariant(*p) : QVariant();
}

QVariant TransferDetailSnapshot::peerCodeValue() const { return optional_value(peerCode); }
QVariant TransferDetailSnapshot::peerAddressValue() const { return optional_value(peerAddress); }

QVariant SelectedFileMetadata::textSourceTitleValue() const { return optional_value(textSourceTitle); }

qint64 SendSelectionGroup::size() const {
    qint64 total = 0;
    for (const auto& e : entries) total += e.size;
    return total;
}

// Directories are skipped, so a group of directories alone, or an empty one, gives false. One
// non-text file with a size below 1 makes the whole group unknown: sizes 10 and 0 give false,
// although size() still returns 10. Text may have size 0.
bool SendSelectionGroup::sizeKnown() const {
    bool any_file = false;
    for (const auto& e : entries) {
        if (e.isDirectory) continue;
        any_file = true;
        if (e.size < 1 && !e.isText) return false;
    }
    return any_file;
}

// Two or more entries count as a directory even when each is a plain file.
bool SendSelectionGroup::isDirectory() const {
    if (entries.size() > 1) return true;
    return !entries.isEmpty() && entries.front().isDirectory;
}

// The order of the tests is the priority. Clipboard and text are judged by the first entry alone,
// while a directory anywhere in the list outranks the media flag. The empty check must stay first
// because front() needs an entry.
SendContentType sendContentTypeFromSelection(const QList<SelectedFileMetadata>& entries, bool media) {
    if (entries.isEmpty()) return SendContentType::files;
    if (entries.front().isClipboard) return SendContentType::clipboard;
    if (entries.front().isText) return SendContentType::text;
    for (const auto& e : entries)
        if (e.isDirectory) return SendContentType::folder;
    if (media) return SendContentType::media;
    return SendContentType::files;
}

// ---- list models ----

RecordListModel::RecordListModel(const QMetaObject& rowType, QObject* parent)
    : QAbstractListModel(parent), m_rowType(rowType) {}

// A valid parent means a row is being asked for children; a flat list has none.
int RecordListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

QHash<int, QByteArray> RecordListModel::roleNames() const {
    QHash<int, QByteArray> roles;
    roles.insert(Qt::UserRole, "modelData");
    for (int i = 0; i < m_rowType.propertyCount(); ++i)
        roles.insert(Qt::UserRole + 1 + i, m_rowType.property(i).name());
    return roles;
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= size()) return {};
    if (role == Qt::UserRole || role == Qt::DisplayRole) return rowValue(index.row());
    // Reverses the numbering of roleNames(): Qt::UserRole + 3 reads property 2. Built-in roles
    // below Qt::UserRole come out negative and give an empty value.
    const int property = role - Qt::UserRole - 1;
    if (property < 0 || property >= m_rowType.propertyCount()) return {};
    // readOnGadget() reads through an untyped pointer, so row() must point to an object of the
    // type described by m_rowType.
    return m_rowType.property(property).readOnGadget(row(index.row()));
}

QVariant RecordListModel::get(int row) const {
    if (row < 0 || row >= size()) return {};
    return rowValue(row);
}

QString rowKey(const TransferTask& row) { return row.transferId; }
QString rowKey(const DashboardDevice& row) { return row.deviceId; }
QString rowKey(const IncomingOffer& row) { return row.transferId; }
QString rowKey(const ConflictRequest& row) { return row.conflictId; }
QString rowKey(const AutoReceiveRule& row) { return row.deviceId; }
QString rowKey(const BlockedDevice& row) { return row.deviceId; }
QString rowKey(const SavedRelay& row) { return row.relayDeviceId; }
// Rows of this type and the next are keyed by name, so equal names give equal keys.
QString rowKey(const TransferDetailItem& row) { return row.name; }
QString rowKey(const SendSelectionGroup& row) { return row.name; }

}  // namespace pelvane::ui::models

namespace pelvane::ui {

QString Failure::describe() const {
    switch (kind) {
    case Kind::startup: return "engine start-up failed: " + code;
    case Kind::host: return "host error " + code + ": " + text;
    case Kind::hostMissing: return "no host handler: " + text;
    default: return text;
    }
}

// Every kind except notImplemented becomes a host failure, so pass only responses already known to
// have failed.
Failure hostFailure(const channels::MethodResponse& response) {
    if (response.kind == channels::MethodResponse::Kind::notImplemented)
        return Failure{Failure::Kind::hostMissing, "No implementation found for the method", {}, {}};
    return Failure{Failure::Kind::host, QString::fromStdString(response.message), QString::fromStdString(response.code),
                   response.details};
}

QString safeDiagnosticCode(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::startup: return failure.code;
    case Failure::Kind::hostMissing: return "native.missing_plugin";
    case Failure::Kind::host: {
        QString safe = failure.code;
        // Replaces characters in place, keeping ASCII letters, digits, '_', '.' and '-': the code
        // "IO error" ends as "native.IO_error".
        for (QChar& c : safe) {
            const char16_t u = c.unicode();
            const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                            u == '.' || u == '-';
            if (!ok) c = '_';
        }
        return "native." + safe;
    }
    default: break;
    }
    static const QRegularExpression pattern(
        R"(\b(?:dashboard|session|identity|storage|transport|discovery)\.[a-zA-Z0-9_.-]+\b)");
    // For the remaining kinds only the first matching code leaves the message, never the text
    // around it: "open failed: storage.full." gives "storage.full", as the closing word boundary
    // drops the final dot.
    const auto match = pattern.match(failure.describe());
    if (match.hasMatch()) return match.captured(0);
    return "startup.unexpected";
}

}  // namespace pelvane::ui
