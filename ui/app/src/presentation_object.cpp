/*
 * Turns raw strings, integers and QVariants into localized names, labels, icons and flags for
 * display. Many methods just unpack their arguments and pass them to the free function of the same
 * name in app, adding the current catalogue or the number formats built from its locale. Device
 * and peer names try a remark from the preferences first and fall back to the reported name. When
 * the catalogue changes, the formats are rebuilt before changed() goes out, so a listener that
 * reads again gets both in one language.
 */
#include <pelvane/app/presentation_object.hpp>

#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>

#include <QMetaProperty>

namespace pelvane::app {
namespace {

// Absent and empty stay apart: an invalid or null variant gives nullopt, while a valid variant
// holding an empty string gives an empty string that is present.
std::optional<QString> optional_text(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    const QString s = v.toString();
    return s;
}

// A field of a gadget or a map, by name.
QVariant field(const QVariant& value, const char* name) {
    if (value.typeId() == QMetaType::QVariantMap) return value.toMap().value(QString::fromLatin1(name));
    const QMetaObject* meta = value.metaType().metaObject();
    if (!meta) return {};
    const int index = meta->indexOfProperty(name);
    if (index < 0) return {};
    return meta->property(index).readOnGadget(value.constData());
}

}  // namespace

// preferences may be null; names are then never replaced by remarks. Both objects are held without
// ownership and must stay alive while methods here are called.
PresentationObject::PresentationObject(ui::l10n::AppStringsBase& strings, ui::desktop::DevicePreferences* preferences,
                                       QObject* parent)
    : QObject(parent), strings_(&strings), preferences_(preferences) {
    // formats() dereferences formats_ without a check, so it has to be filled before any other
    // method runs.
    relocalize();
    connect(&strings, &ui::l10n::AppStringsBase::catalogueChanged, this, [this] {
        relocalize();
        emit changed();
    });
    if (preferences) connect(preferences, &ui::desktop::DevicePreferences::changed, this, &PresentationObject::changed);
}

PresentationObject::~PresentationObject() = default;

void PresentationObject::relocalize() { formats_ = std::make_unique<LocaleFormats>(strings_->catalogue().locale_name()); }

const AppLocalizations& PresentationObject::l10n() const { return strings_->catalogue(); }
const LocaleFormats& PresentationObject::formats() const { return *formats_; }

QString PresentationObject::localizedMessage(const QVariant& code) const {
    // app:: is required here and in the other wrappers that share a name with their free function:
    // unqualified, the name would find the member and hide the function.
    return app::localizedMessage(l10n(), optional_text(code)).value_or(QString());
}

QString PresentationObject::taskFailureMessage(const QVariant& code) const {
    return app::taskFailureMessage(l10n(), optional_text(code).value_or(QString()));
}

bool PresentationObject::isKnownFailure(const QVariant& code) const {
    return app::isKnownFailure(optional_text(code).value_or(QString()));
}

bool PresentationObject::isPeerDecisionFailure(const QVariant& code) const {
    return app::isPeerDecisionFailure(optional_text(code).value_or(QString()));
}

QString PresentationObject::peerName(const QString& name) const {
    return ui::desktop::displaySafeText(app::peerName(l10n(), name));
}

QString PresentationObject::resolvedPeerName(const QString& peerId, const QString& name) const {
    if (preferences_)
        if (auto remark = preferences_->remarkForId(peerId)) return *remark;
    return peerName(name);
}

QString PresentationObject::originalDeviceName(const QString& name, const QString& platform) const {
    // The comparison ignores case, so "Manual Connection" matches too. Such an entry takes the
    // catalogue-aware path of peerName(); other names only pass through displaySafeText().
    if (platform.toLower() == u"manual connection") return peerName(name);
    return ui::desktop::displaySafeText(name);
}

QString PresentationObject::deviceName(const QString& fullIdentity, const QString& deviceId, const QString& name,
                                       const QString& platform) const {
    if (preferences_)
        if (auto remark = preferences_->remarkForDevice(fullIdentity, deviceId)) return *remark;
    return originalDeviceName(name, platform);
}

QString PresentationObject::shortDeviceCode(const QString& id) const { return app::shortDeviceCode(id); }
QString PresentationObject::deviceIcon(const QString& platform) const { return app::deviceIcon(platform); }
QString PresentationObject::fileTypeIcon(const QString& name, qint64 itemCount, bool isClipboard, bool isText) const {
    return app::fileTypeIcon(name, itemCount, isClipboard, isText);
}
QString PresentationObject::detailItemIcon(const QString& name, bool isDirectory) const {
    return app::detailItemIcon(name, isDirectory);
}
QString PresentationObject::transferBytes(qint64 bytes) const { return app::transferBytes(formats(), bytes); }
QString PresentationObject::transferRate(qint64 rate) const { return app::transferRate(formats(), rate); }
QStringList PresentationObject::splitSize(qint64 bytes) const {
    auto [n, u] = app::splitSize(formats(), bytes);
    return {n, u};
}
QStringList PresentationObject::splitRate(qint64 rate) const {
    auto [n, u] = app::splitRate(formats(), rate);
    return {n, u};
}
QString PresentationObject::megabytes(qint64 bytes) const { return app::megabytes(bytes); }
QString PresentationObject::bytes(qint64 count) const { return QString::fromStdString(formats().bytes(count)); }
QString PresentationObject::formatDuration(qint64 ms) const { return app::formatDuration(ms); }
QString PresentationObject::friendlyDuration(qint64 ms) const { return app::friendlyDuration(l10n(), ms); }
QString PresentationObject::middleEllipsis(const QString& text) const { return app::middleEllipsis(text); }
QString PresentationObject::taskStatus(int status) const { return taskStatusLabel(l10n(), taskStatusFromNumber(status)); }
bool PresentationObject::isControllable(int status) const { return app::isControllable(taskStatusFromNumber(status)); }
bool PresentationObject::isFinished(int status) const { return app::isFinished(taskStatusFromNumber(status)); }

QString PresentationObject::inlineStatus(int status, const QVariant& failureCode) const {
    const TaskStatus s = taskStatusFromNumber(status);
    // These three states give an empty string whatever the failure code says.
    if (s == TaskStatus::completed || s == TaskStatus::transferring || s == TaskStatus::failed) return {};
    // An absent code is nullopt and compares unequal to the literal, so it falls through to the
    // plain status label.
    if (optional_text(failureCode) == QStringLiteral("transfer.waiting_for_receiver"))
        return qstr(l10n().taskWaitingForReceiver());
    return taskStatus(status);
}

QString PresentationObject::displayText(const QString& text) const { return ui::desktop::displaySafeText(text); }

QString PresentationObject::isolated(const QString& text) const {
    // U+2068 and U+2069 open and close a first-strong isolate: the text takes its own direction
    // and cannot reorder what stands around it. They are added after displaySafeText(), so that
    // call never sees them.
    return QChar(0x2068) + ui::desktop::displaySafeText(text) + QChar(0x2069);
}

QString PresentationObject::joined(const QStringList& runs, const QString& separator) const {
    QStringList parts;
    parts.reserve(runs.size());
    for (const QString& run : runs) parts << isolated(run);
    const QString line = parts.join(separator);
    // Isolated runs do not count when a line's base direction is worked out, so in a right-to-left
    // layout a leading U+200F sets it. Without the mark the runs could be laid out from left to
    // right.
    return strings_->layoutDirection() == Qt::RightToLeft ? QChar(0x200F) + line : line;
}

QString PresentationObject::statusName(int status) const {
    // Indexed by the numeric value of TaskStatus, so order and length must follow the enum; a new
    // state without an entry would read past the end. These names are not translated.
    static const char* names[] = {"awaitingAcceptance", "preparing", "transferring", "retrying",
                                  "paused",             "failed",    "completed",    "cancelled"};
    return QString::fromLatin1(names[static_cast<int>(taskStatusFromNumber(status))]);
}

QString PresentationObject::taskDiagnostic(const QVariant& task) const {
    TaskDiagnosticFields f;
    f.transferId = field(task, "transferId").toString();
    f.send = field(task, "direction").toInt() == 0;
    f.peer = resolvedPeerName(field(task, "peerId").toString(), field(task, "peerName").toString());
    f.statusName = statusName(field(task, "status").toInt());
    f.verifiedBytes = field(task, "transferredBytes").toLongLong();
    f.totalBytes = field(task, "totalBytes").toLongLong();
    // These three keep a missing value apart from an empty one, which toString() alone would lose.
    f.errorCode = optional_text(field(task, "errorCode"));
    f.errorStage = optional_text(field(task, "errorStage"));
    f.errorMessage = optional_text(field(task, "errorMessage"));
    return app::taskDiagnostic(l10n(), f);
}

}  // namespace pelvane::app
