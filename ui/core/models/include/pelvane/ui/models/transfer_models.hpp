/*
 * Declares the value types that carry one state of the application from the engine facade to the
 * screens. DashboardSnapshot is the root: it holds the devices, offers, conflicts, transfers and
 * relay state of one revision, and DashboardCommandResult pairs such a snapshot with an optional
 * error. TransferDetailSnapshot does the same for a single transfer, and the selection types
 * describe what is about to be sent. Simple fields are exposed directly as properties, while
 * optional ones go through a getter ending in Value that returns a QVariant. Lists of structs have
 * no property on their snapshot, so QML needs a list model to show their rows.
 */
#pragma once
// The UI's models of the engine's state: what the screens read, mapped from the bridge records
// by the engine facade. Plain values (Q_GADGET, readable from QML by property name); every
// unsigned 64-bit engine number is narrowed to a signed 64-bit integer (larger values become
// the largest signed value). Optional values read as undefined in QML.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace pelvane::ui::models {
// Gives the namespace a meta-object of its own. The Q_ENUM_NS and Q_CLASSINFO lines below attach
// to it and do not work without it.
Q_NAMESPACE
// QML names a value with its enumeration (Models.DiscoveryStatus.ready): several share names.
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

enum class DiscoveryStatus { loading, ready, denied, wirelessDataDenied };
// Q_ENUM_NS has to follow the enum it names, in the same namespace. It records the enumerator
// names, so QML can use them and QMetaEnum can turn a value into text.
Q_ENUM_NS(DiscoveryStatus)
enum class TransferDirection { send, receive };
Q_ENUM_NS(TransferDirection)
enum class TransferTaskStatus { awaitingAcceptance, preparing, transferring, retrying, paused, failed, completed, cancelled };
Q_ENUM_NS(TransferTaskStatus)
enum class TransferDetailItemStatus { waiting, transferring, completed };
Q_ENUM_NS(TransferDetailItemStatus)
enum class ConflictPolicy { ask, rename, overwrite, skip };
Q_ENUM_NS(ConflictPolicy)
enum class ConflictDecision { overwrite, skip, rename };
// Never cast between ConflictPolicy and ConflictDecision, as the shared names have different
// numbers: overwrite is 2 in the policy but 0 here, and 1 means rename there but skip here. Only
// the policy has ask, since a decision is the answer to it.
Q_ENUM_NS(ConflictDecision)
enum class IncomingAction { accept, reject, block };
Q_ENUM_NS(IncomingAction)
enum class TransferControlAction { pause, resume, cancel };
Q_ENUM_NS(TransferControlAction)
enum class DashboardErrorCode {
    unblockUnavailable, peerUnavailable, invalidSelection, offerUnavailable, transferNotRetryable,
    transferNotControllable, conflictUnavailable, invalidConnection, connectionExpired, connectionTampered,
    selfConnection, invalidDeviceName, deviceNameUnavailable, autoReceiveInvalidIdentity, autoReceiveNotVerified,
    autoReceiveUnavailable, deviceAlreadyListed, relayNotSupported, relayInvalidPort, relayLimitReached,
    relayNotFound, relayUnavailable
};
Q_ENUM_NS(DashboardErrorCode)
enum class MediaSelectionState { idle, loading, ready, cancelled, failed };
Q_ENUM_NS(MediaSelectionState)
enum class IncomingNotificationKind { offer, autoReceive, cancel };
Q_ENUM_NS(IncomingNotificationKind)
// The content kind of a send; its values are the bytes the engine reads and reports.
enum class SendContentType { media, files, folder, text, clipboard };
// The numbers follow the order of declaration, from media 0 to clipboard 4. Inserting or
// reordering an enumerator would change the bytes exchanged with the engine.
Q_ENUM_NS(SendContentType)

// Values from 0 to INT64_MAX stay; larger ones become INT64_MAX.
std::int64_t narrow(std::uint64_t value);
// The lower snake_case message code of an engine error code ("peer_unavailable").
QString messageCodeFor(DashboardErrorCode code);

// The defaults claim nothing about a device: it is unreachable, unverified and without automatic
// receiving until the mapping says otherwise.
struct DashboardDevice {
    // Q_GADGET leaves the access level at private, so the public: after the properties is needed
    // for other code to fill the fields. It also declares the staticMetaObject that ListModel
    // passes to its base to describe the row's roles, so a struct without it cannot be a row type.
    Q_GADGET
    Q_PROPERTY(QString deviceId MEMBER deviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)
    Q_PROPERTY(bool reachable MEMBER reachable)
    Q_PROPERTY(bool verified MEMBER verified)
    Q_PROPERTY(QString platform MEMBER platform)
    Q_PROPERTY(QStringList addresses MEMBER addresses)
    Q_PROPERTY(QString verifiedIdentity MEMBER verifiedIdentity)
    Q_PROPERTY(bool autoReceive MEMBER autoReceive)
    Q_PROPERTY(QString relayVia MEMBER relayVia)
public:
    QString deviceId;
    QString displayName;
    bool reachable = false;
    bool verified = false;
    QString platform;
    QStringList addresses;
    QString verifiedIdentity;  // the proven 64-hex device id; empty until authenticated
    bool autoReceive = false;
    QString relayVia;  // empty when reached directly
};

// Carries its own display name, so a rule can be shown without looking the device up in
// DashboardSnapshot::devices.
struct AutoReceiveRule {
    Q_GADGET
    Q_PROPERTY(QString deviceId MEMBER deviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)
    Q_PROPERTY(bool enabled MEMBER enabled)
public:
    QString deviceId;
    QString displayName;
    // A rule can be in the list and still be off, so its presence alone does not mean that
    // automatic receiving is enabled.
    bool enabled = false;
};

// Holds the name beside the id, so the row can be shown even when the device is not among the
// discovered ones.
struct BlockedDevice {
    Q_GADGET
    Q_PROPERTY(QString deviceId MEMBER deviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)
public:
    QString deviceId;
    QString displayName;
};

// Serves both offer lists of DashboardSnapshot. Nothing in the struct tells a pending offer from a
// rejected one, so code that passes an offer on must also keep track of which list it came from.
struct IncomingOffer {
    Q_GADGET
    Q_PROPERTY(QString transferId MEMBER transferId)
    Q_PROPERTY(QString peerName MEMBER peerName)
    Q_PROPERTY(QString peerId MEMBER peerId)
    Q_PROPERTY(qint64 itemCount MEMBER itemCount)
    Q_PROPERTY(QString primaryName MEMBER primaryName)
    Q_PROPERTY(qint64 totalBytes MEMBER totalBytes)
    Q_PROPERTY(bool isText MEMBER isText)
    Q_PROPERTY(bool isClipboard MEMBER isClipboard)
    Q_PROPERTY(QVariant textPreview READ textPreviewValue)
public:
    QString transferId;  // also the id of the transfer that follows the offer
    QString peerName;
    QString peerId;
    qint64 itemCount = 0;
    QString primaryName;
    qint64 totalBytes = 0;
    bool isText = false;
    bool isClipboard = false;
    // An absent preview differs from an empty one: the first reads as undefined in QML, the second
    // as an empty string.
    std::optional<QString> textPreview;
    // QML cannot read a std::optional, so the textPreview property names this getter instead of
    // the member. The other getters ending in Value for optional fields exist for the same reason.
    QVariant textPreviewValue() const;
};

struct ConflictRequest {
    Q_GADGET
    Q_PROPERTY(QString conflictId MEMBER conflictId)
    Q_PROPERTY(QString relativePath MEMBER relativePath)
    Q_PROPERTY(int conflictKind MEMBER conflictKind)
    Q_PROPERTY(bool offersOverwrite READ offersOverwrite)
public:
    QString conflictId;
    QString relativePath;
    qint32 conflictKind = 0;  // 1: the existing file cannot be read
    // Only kind 1 withholds overwriting. The default 0 and any number not known here offer it, so
    // a new kind that must not be overwritten has to be excluded in this test.
    bool offersOverwrite() const { return conflictKind != 1; }
};

// TransferTask holds this as an optional, so a transfer without a summary can be told apart from
// one whose lists are empty.
struct SymlinkSummary {
    Q_GADGET
    Q_PROPERTY(QStringList packages MEMBER packages)
    Q_PROPERTY(QStringList looseLinks MEMBER looseLinks)
    Q_PROPERTY(qint64 omittedCount MEMBER omittedCount)
public:
    QStringList packages;
    QStringList looseLinks;
    qint64 omittedCount = 0;
};

// One transfer in either direction; direction tells a send from a receive. A received transfer
// keeps the id of its IncomingOffer, which lets the two be matched across snapshots.
struct TransferTask {
    Q_GADGET
    Q_PROPERTY(QString transferId MEMBER transferId)
    Q_PROPERTY(QString peerName MEMBER peerName)
    Q_PROPERTY(QString peerId MEMBER peerId)
    Q_PROPERTY(QString path MEMBER path)
    Q_PROPERTY(qint64 itemCount MEMBER itemCount)
    Q_PROPERTY(qint64 skippedCount MEMBER skippedCount)
    Q_PROPERTY(bool isText MEMBER isText)
    Q_PROPERTY(bool isClipboard MEMBER isClipboard)
    Q_PROPERTY(pelvane::ui::models::SendContentType contentKind MEMBER contentKind)
    Q_PROPERTY(QVariant textPreview READ textPreviewValue)
    Q_PROPERTY(pelvane::ui::models::TransferDirection direction MEMBER direction)
    Q_PROPERTY(pelvane::ui::models::TransferTaskStatus status MEMBER status)
    Q_PROPERTY(qint64 totalBytes MEMBER totalBytes)
    Q_PROPERTY(qint64 reportedBytes MEMBER reportedBytes)
    Q_PROPERTY(qint64 transferredBytes MEMBER transferredBytes)
    Q_PROPERTY(qint64 bytesPerSecond MEMBER bytesPerSecond)
    Q_PROPERTY(qint64 elapsedMs MEMBER elapsedMs)
    Q_PROPERTY(qint64 averageBytesPerSecond MEMBER averageBytesPerSecond)
    Q_PROPERTY(QVariant errorCode READ errorCodeValue)
    Q_PROPERTY(QVariant errorStage READ errorStageValue)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue)
    Q_PROPERTY(QVariant symlinkSummary READ symlinkSummaryValue)
    Q_PROPERTY(QVariant progress READ progressValue)
    Q_PROPERTY(bool requiresSourceReselection READ requiresSourceReselection)
    Q_PROPERTY(bool isNonRetryable READ isNonRetryable)
public:
    QString transferId;
    QString peerName;
    QString peerId;
    // Since the content changes meaning during a transfer, do not open it as a file or use it to
    // identify the task; transferId serves for that.
    QString path;  // the first item's display name, or its local path once known
    qint64 itemCount = 0;
    qint64 skippedCount = 0;
    bool isText = false;
    bool isClipboard = false;
    // Stored apart from isText and isClipboard, and nothing in this struct keeps the three in
    // step, so code that fills a task has to set them together. The default media is only a
    // starting value.
    SendContentType contentKind = SendContentType::media;
    std::optional<QString> textPreview;
    TransferDirection direction = TransferDirection::send;
    TransferTaskStatus status = TransferTaskStatus::awaitingAcceptance;
    qint64 totalBytes = 0;
    qint64 reportedBytes = 0;
    // This is the count that progress() divides by totalBytes; reportedBytes is a separate figure
    // and takes no part in it.
    qint64 transferredBytes = 0;
    qint64 bytesPerSecond = 0;
    qint64 elapsedMs = 0;
    qint64 averageBytesPerSecond = 0;
    // The three error texts are independent optionals, so a reader must test each one and not
    // infer the others from a set code.
    std::optional<QString> errorCode;
    std::optional<QString> errorStage;
    std::optional<QString> errorMessage;
    std::optional<SymlinkSummary> symlinkSummary;

    // transferred / total within 0..1; with no total 1.0 when completed, else none.
    std::optional<double> progress() const;
    // This and isNonRetryable() take no arguments and are exposed without a setter, so QML can
    // read the answers but not assign them.
    bool requiresSourceReselection() const;
    bool isNonRetryable() const;

    QVariant textPreviewValue() const;
    QVariant errorCodeValue() const;
    QVariant errorStageValue() const;
    QVariant errorMessageValue() const;
    QVariant symlinkSummaryValue() const;
    // With 50 of 200 bytes transferred QML reads 0.25. With a total of 0 it reads 1 once the task
    // is completed and undefined before that, so a progress bar needs a case for undefined.
    QVariant progressValue() const;
};

// Reaches QML as a row of SavedRelayListModel, filled from RelaySnapshot::savedRelays.
struct SavedRelay {
    Q_GADGET
    Q_PROPERTY(QString relayDeviceId MEMBER relayDeviceId)
    Q_PROPERTY(QString displayName MEMBER displayName)
    Q_PROPERTY(bool connected MEMBER connected)
public:
    QString relayDeviceId;
    QString displayName;
    bool connected = false;
};

// A relay client carries no fields: the screens only count them.
struct RelayClient {
    Q_GADGET
};

// The state of the relay as a nested value inside DashboardSnapshot. QML gets the client lists
// only as counts.
struct RelaySnapshot {
    Q_GADGET
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(QVariant fixedPort READ fixedPortValue)
    Q_PROPERTY(bool portConflict MEMBER portConflict)
    Q_PROPERTY(int port MEMBER port)
    Q_PROPERTY(QStringList addresses MEMBER addresses)
    Q_PROPERTY(int connectedClientCount READ connectedClientCount)
    Q_PROPERTY(int authorizedClientCount READ authorizedClientCount)
public:
    bool enabled = false;
    // Empty means that no fixed port is set, which QML sees as undefined and not as 0. It is
    // separate from port below, so the two may differ.
    std::optional<int> fixedPort;
    bool portConflict = false;
    int port = 0;
    QStringList addresses;
    QList<RelayClient> connectedClients;
    QList<RelayClient> authorizedClients;
    // Has no property here, so QML code that reads the relay value does not find it; the rows have
    // to be put in a list model.
    QList<SavedRelay> savedRelays;
    QVariant fixedPortValue() const;
    // The cast brings the list size to int, the type the property declares.
    int connectedClientCount() const { return int(connectedClients.size()); }
    int authorizedClientCount() const { return int(authorizedClients.size()); }
};

// Copying a whole snapshot is cheap, because Qt strings and lists share their data until one copy
// is changed. A holder can therefore keep its own copy, which later snapshots do not alter.
struct DashboardSnapshot {
    Q_GADGET
    Q_PROPERTY(qint64 revision MEMBER revision)
    Q_PROPERTY(pelvane::ui::models::DiscoveryStatus discoveryStatus MEMBER discoveryStatus)
    Q_PROPERTY(QString localDeviceId MEMBER localDeviceId)
    Q_PROPERTY(QString localDisplayName MEMBER localDisplayName)
    Q_PROPERTY(QString receiveDirectory MEMBER receiveDirectory)
    Q_PROPERTY(int listenerPort MEMBER listenerPort)
    Q_PROPERTY(QStringList logLines MEMBER logLines)
    Q_PROPERTY(pelvane::ui::models::RelaySnapshot relay READ relayValue)
public:
    qint64 revision = 0;
    DiscoveryStatus discoveryStatus = DiscoveryStatus::loading;
    // This list and the other lists of structs below have no Q_PROPERTY. Each element type has a
    // matching alias in list_models.hpp, and setRows() there compares row keys, so views see small
    // changes instead of a reset where possible.
    QList<DashboardDevice> devices;
    QString localDeviceId;
    QString localDisplayName;
    QString receiveDirectory;
    int listenerPort = 0;
    QList<AutoReceiveRule> autoReceiveRules;
    QList<BlockedDevice> blockedDevices;
    QList<IncomingOffer> pendingOffers;   // wait for the user's decision
    // Kept apart from pendingOffers so that a screen asking for a decision never has to filter out
    // offers that can no longer be answered.
    QList<IncomingOffer> rejectedOffers;  // refused by the engine; only announced
    QList<ConflictRequest> conflicts;
    QList<TransferTask> transfers;
    QStringList logLines;
    RelaySnapshot relay;
    // Returns a copy, and the property has no setter, so changing the value read from it leaves
    // the snapshot as it was.
    RelaySnapshot relayValue() const { return relay; }
};

// Has no Q_GADGET, so its fields are not visible to QML; C++ code has to unpack it. The snapshot
// is a plain member and is there even when errorCode is set, so check errorCode to learn whether
// the command was refused.
struct DashboardCommandResult {
    DashboardSnapshot snapshot;
    std::optional<DashboardErrorCode> errorCode;
};

// The entry being transferred inside a TransferDetailItem, with byte counts of its own beside
// those of the item.
struct TransferActiveChild {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(qint64 totalBytes MEMBER totalBytes)
    Q_PROPERTY(qint64 transferredBytes MEMBER transferredBytes)
public:
    QString name;
    qint64 totalBytes = 0;
    qint64 transferredBytes = 0;
};

// One row of the transfer detail. A folder can be a single row, in which case activeChild can name
// the entry inside it that is moving.
struct TransferDetailItem {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(bool isDirectory MEMBER isDirectory)
    Q_PROPERTY(qint64 totalFiles MEMBER totalFiles)
    Q_PROPERTY(qint64 totalBytes MEMBER totalBytes)
    Q_PROPERTY(qint64 transferredBytes MEMBER transferredBytes)
    Q_PROPERTY(qint64 bytesPerSecond MEMBER bytesPerSecond)
    Q_PROPERTY(pelvane::ui::models::TransferDetailItemStatus status MEMBER status)
    Q_PROPERTY(QVariant activeChild READ activeChildValue)
    Q_PROPERTY(QVariant progress READ progressValue)
public:
    QString name;
    bool isDirectory = false;
    qint64 totalFiles = 0;
    qint64 totalBytes = 0;
    qint64 transferredBytes = 0;
    qint64 bytesPerSecond = 0;
    TransferDetailItemStatus status = TransferDetailItemStatus::waiting;
    // Empty when no child is being reported; QML should test the property before reading its name
    // or byte counts.
    std::optional<TransferActiveChild> activeChild;
    // Can be empty, so callers must not dereference it unchecked. progressValue() passes that on
    // to QML as undefined.
    std::optional<double> progress() const;
    QVariant activeChildValue() const;
    QVariant progressValue() const;
};

// The detail of one transfer: totals for the whole and a list of rows. The counts are fields of
// their own and are not computed from the rows.
struct TransferDetailSnapshot {
    Q_GADGET
    Q_PROPERTY(QVariant peerCode READ peerCodeValue)
    Q_PROPERTY(QVariant peerAddress READ peerAddressValue)
    Q_PROPERTY(QString peerName MEMBER peerName)
    Q_PROPERTY(qint64 peakBytesPerSecond MEMBER peakBytesPerSecond)
    Q_PROPERTY(qint64 itemCount MEMBER itemCount)
    Q_PROPERTY(qint64 fileCount MEMBER fileCount)
    Q_PROPERTY(qint64 completedItems MEMBER completedItems)
    Q_PROPERTY(qint64 activeItems MEMBER activeItems)
    Q_PROPERTY(qint64 waitingItems MEMBER waitingItems)
    Q_PROPERTY(qint64 omittedItems MEMBER omittedItems)
public:
    // Code and address are optional separately, so a screen must cope with having one without the
    // other.
    std::optional<QString> peerCode;
    std::optional<QString> peerAddress;
    QString peerName;
    qint64 peakBytesPerSecond = 0;
    qint64 itemCount = 0;
    qint64 fileCount = 0;
    qint64 completedItems = 0;
    qint64 activeItems = 0;
    qint64 waitingItems = 0;
    // Can hold fewer rows than itemCount says, so use the count fields for totals and not the
    // length of this list. QML gets the rows through TransferDetailItemListModel.
    QList<TransferDetailItem> items;
    qint64 omittedItems = 0;
    QVariant peerCodeValue() const;
    QVariant peerAddressValue() const;
};

struct FallbackConnectionDetails {
    Q_GADGET
    Q_PROPERTY(QStringList addresses MEMBER addresses)
    Q_PROPERTY(QString payload MEMBER payload)
    Q_PROPERTY(qint64 expiresAt MEMBER expiresAt)
public:
    // Each entry starts with a word for its kind, so it has to be split at the space before the
    // rest can be used as host and port.
    QStringList addresses;  // "lan 192.168.1.4:5000" and the like
    QString payload;        // the signed connect payload (the QR content)
    // JavaScript dates count milliseconds, so multiply by 1000 before comparing: 1000 here
    // corresponds to 1000000 there.
    qint64 expiresAt = 0;   // seconds since the Unix epoch
};

// One entry of a send selection.
struct SelectedFileMetadata {
    Q_GADGET
    Q_PROPERTY(QString path MEMBER path)
    Q_PROPERTY(QString displayName MEMBER displayName)
    Q_PROPERTY(qint64 size MEMBER size)
    Q_PROPERTY(bool isDirectory MEMBER isDirectory)
    Q_PROPERTY(bool isText MEMBER isText)
    Q_PROPERTY(bool isClipboard MEMBER isClipboard)
    Q_PROPERTY(QVariant textSourceTitle READ textSourceTitleValue)
public:
    QString path;
    QString displayName;
    // An empty file has size 0 as well, so test isDirectory and not the size to recognise a
    // folder.
    qint64 size = 0;  // 0 for a folder
    bool isDirectory = false;
    bool isText = false;
    bool isClipboard = false;
    std::optional<QString> textSourceTitle;  // never sent to the engine
    QVariant textSourceTitleValue() const;
};

// One row of the send selection: the entries sharing the first component of their display name.
struct SendSelectionGroup {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(qint64 size READ size)
    Q_PROPERTY(bool sizeKnown READ sizeKnown)
    Q_PROPERTY(bool isDirectory READ isDirectory)
    Q_PROPERTY(int entryCount READ entryCount)
public:
    // The entries "photos/a.jpg" and "photos/trip/b.jpg" both belong to the group "photos", while
    // "notes.txt" forms a group of its own.
    QString name;
    // Holds copies of the entries, so a group stays valid when the selection it was built from
    // changes.
    QList<SelectedFileMetadata> entries;
    qint64 size() const;
    // Ask this before showing size(): a folder entry carries 0 bytes, so a sum over the entries
    // cannot tell a folder of unknown size from an empty one.
    bool sizeKnown() const;
    bool isDirectory() const;
    int entryCount() const { return int(entries.size()); }
};

// The content kind of a selection: empty files, first clipboard, first text, any folder, the
// media flag media, otherwise files (first match wins).
SendContentType sendContentTypeFromSelection(const QList<SelectedFileMetadata>& entries, bool media);

// Repeats the few offer fields that an announcement needs, so it can be handled without the
// snapshot it came from. Check kind first, as the same struct also stands for automatic receiving
// and for cancelling.
struct IncomingNotificationEvent {
    Q_GADGET
    Q_PROPERTY(pelvane::ui::models::IncomingNotificationKind kind MEMBER kind)
    Q_PROPERTY(QString transferId MEMBER transferId)
    Q_PROPERTY(QString peerName MEMBER peerName)
    Q_PROPERTY(QString peerId MEMBER peerId)
    Q_PROPERTY(qint64 itemCount MEMBER itemCount)
    Q_PROPERTY(bool isText MEMBER isText)
public:
    IncomingNotificationKind kind = IncomingNotificationKind::offer;
    QString transferId;
    QString peerName;
    QString peerId;
    qint64 itemCount = 0;
    bool isText = false;
};

}  // namespace pelvane::ui::models

// These lines specialise a Qt template, so they stand outside the namespace, use full names and
// follow the complete types. They let the values travel in a QVariant, as ListModel::rowValue()
// does with QVariant::fromValue for each row; add a line here with each new row type.
Q_DECLARE_METATYPE(pelvane::ui::models::DashboardDevice)
Q_DECLARE_METATYPE(pelvane::ui::models::AutoReceiveRule)
Q_DECLARE_METATYPE(pelvane::ui::models::BlockedDevice)
Q_DECLARE_METATYPE(pelvane::ui::models::IncomingOffer)
Q_DECLARE_METATYPE(pelvane::ui::models::ConflictRequest)
Q_DECLARE_METATYPE(pelvane::ui::models::SymlinkSummary)
Q_DECLARE_METATYPE(pelvane::ui::models::TransferTask)
Q_DECLARE_METATYPE(pelvane::ui::models::SavedRelay)
Q_DECLARE_METATYPE(pelvane::ui::models::RelaySnapshot)
Q_DECLARE_METATYPE(pelvane::ui::models::DashboardSnapshot)
Q_DECLARE_METATYPE(pelvane::ui::models::TransferActiveChild)
Q_DECLARE_METATYPE(pelvane::ui::models::TransferDetailItem)
Q_DECLARE_METATYPE(pelvane::ui::models::TransferDetailSnapshot)
Q_DECLARE_METATYPE(pelvane::ui::models::FallbackConnectionDetails)
Q_DECLARE_METATYPE(pelvane::ui::models::SelectedFileMetadata)
Q_DECLARE_METATYPE(pelvane::ui::models::SendSelectionGroup)
Q_DECLARE_METATYPE(pelvane::ui::models::IncomingNotificationEvent)
