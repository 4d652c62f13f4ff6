/*
 * Converts between the wire records and the models the UI works with, in both directions. Incoming
 * records go through the map functions, which build a fresh model field by field and leave text,
 * lists and enumerations to shared helpers. UI values leave through the toWire overloads, chosen
 * by argument type. Enumerations cross by number, which is sound only because the compile-time
 * checks at the top tie the two numberings together. Nothing here keeps state between calls, so
 * the functions can be called in any order.
 */
#include <pelvane/ui/bridge/record_mapping.hpp>

namespace pelvane::ui::bridge {

namespace {

// Both enumerations are declared in the same order; these checks prove it value by value, so
// converting by position is converting by name.
#define PELVANE_SAME_VALUE(UiEnum, WireEnum, value) \
    static_assert(static_cast<int>(models::UiEnum::value) == static_cast<int>(records::WireEnum::value));
// The value checks alone would still pass if the wire enumeration gained a value at its end;
// comparing its count with the last UI value plus one stops that build. With the eight task
// statuses numbered from 0, cancelled is 7, so the count must be 8. A value appended to both sides
// needs its own check line and takes over as the last name here.
#define PELVANE_SAME_COUNT(UiEnum, WireEnum, last) \
    static_assert(static_cast<int>(models::UiEnum::last) + 1 == records::EnumInfo<records::WireEnum>::count);

// The lines come in groups, one per pair of enumerations: a line per value name, then a check of
// the count. The type names of a pair may differ, as with ConflictPolicy and
// DashboardConflictPolicy, but the value names may not, since the macro uses one name for both
// sides.
PELVANE_SAME_VALUE(DiscoveryStatus, DiscoveryStatus, loading)
PELVANE_SAME_VALUE(DiscoveryStatus, DiscoveryStatus, ready)
PELVANE_SAME_VALUE(DiscoveryStatus, DiscoveryStatus, denied)
PELVANE_SAME_VALUE(DiscoveryStatus, DiscoveryStatus, wirelessDataDenied)
PELVANE_SAME_COUNT(DiscoveryStatus, DiscoveryStatus, wirelessDataDenied)
PELVANE_SAME_VALUE(TransferDirection, TransferDirection, send)
PELVANE_SAME_VALUE(TransferDirection, TransferDirection, receive)
PELVANE_SAME_COUNT(TransferDirection, TransferDirection, receive)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, awaitingAcceptance)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, preparing)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, transferring)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, retrying)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, paused)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, failed)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, completed)
PELVANE_SAME_VALUE(TransferTaskStatus, TransferTaskStatus, cancelled)
PELVANE_SAME_COUNT(TransferTaskStatus, TransferTaskStatus, cancelled)
PELVANE_SAME_VALUE(TransferDetailItemStatus, TransferDetailItemStatus, waiting)
PELVANE_SAME_VALUE(TransferDetailItemStatus, TransferDetailItemStatus, transferring)
PELVANE_SAME_VALUE(TransferDetailItemStatus, TransferDetailItemStatus, completed)
PELVANE_SAME_COUNT(TransferDetailItemStatus, TransferDetailItemStatus, completed)
PELVANE_SAME_VALUE(ConflictPolicy, DashboardConflictPolicy, ask)
PELVANE_SAME_VALUE(ConflictPolicy, DashboardConflictPolicy, rename)
PELVANE_SAME_VALUE(ConflictPolicy, DashboardConflictPolicy, overwrite)
PELVANE_SAME_VALUE(ConflictPolicy, DashboardConflictPolicy, skip)
PELVANE_SAME_COUNT(ConflictPolicy, DashboardConflictPolicy, skip)
PELVANE_SAME_VALUE(ConflictDecision, DashboardConflictDecision, overwrite)
PELVANE_SAME_VALUE(ConflictDecision, DashboardConflictDecision, skip)
PELVANE_SAME_VALUE(ConflictDecision, DashboardConflictDecision, rename)
PELVANE_SAME_COUNT(ConflictDecision, DashboardConflictDecision, rename)
PELVANE_SAME_VALUE(IncomingAction, DashboardIncomingAction, accept)
PELVANE_SAME_VALUE(IncomingAction, DashboardIncomingAction, reject)
PELVANE_SAME_VALUE(IncomingAction, DashboardIncomingAction, block)
PELVANE_SAME_COUNT(IncomingAction, DashboardIncomingAction, block)
PELVANE_SAME_VALUE(TransferControlAction, DashboardTransferAction, pause)
PELVANE_SAME_VALUE(TransferControlAction, DashboardTransferAction, resume)
PELVANE_SAME_VALUE(TransferControlAction, DashboardTransferAction, cancel)
PELVANE_SAME_COUNT(TransferControlAction, DashboardTransferAction, cancel)
#define PELVANE_SAME_ERROR(value) PELVANE_SAME_VALUE(DashboardErrorCode, DashboardErrorCode, value)
PELVANE_SAME_ERROR(unblockUnavailable)
PELVANE_SAME_ERROR(peerUnavailable)
PELVANE_SAME_ERROR(invalidSelection)
PELVANE_SAME_ERROR(offerUnavailable)
PELVANE_SAME_ERROR(transferNotRetryable)
PELVANE_SAME_ERROR(transferNotControllable)
PELVANE_SAME_ERROR(conflictUnavailable)
PELVANE_SAME_ERROR(invalidConnection)
PELVANE_SAME_ERROR(connectionExpired)
PELVANE_SAME_ERROR(connectionTampered)
PELVANE_SAME_ERROR(selfConnection)
PELVANE_SAME_ERROR(invalidDeviceName)
PELVANE_SAME_ERROR(deviceNameUnavailable)
PELVANE_SAME_ERROR(autoReceiveInvalidIdentity)
PELVANE_SAME_ERROR(autoReceiveNotVerified)
PELVANE_SAME_ERROR(autoReceiveUnavailable)
PELVANE_SAME_ERROR(deviceAlreadyListed)
PELVANE_SAME_ERROR(relayNotSupported)
PELVANE_SAME_ERROR(relayInvalidPort)
PELVANE_SAME_ERROR(relayLimitReached)
PELVANE_SAME_ERROR(relayNotFound)
PELVANE_SAME_ERROR(relayUnavailable)
PELVANE_SAME_COUNT(DashboardErrorCode, DashboardErrorCode, relayUnavailable)
#undef PELVANE_SAME_ERROR
// The content kind is a plain byte on the wire, not a bridge enumeration.
PELVANE_SAME_VALUE(SendContentType, SendContentType, media)
PELVANE_SAME_VALUE(SendContentType, SendContentType, files)
PELVANE_SAME_VALUE(SendContentType, SendContentType, folder)
PELVANE_SAME_VALUE(SendContentType, SendContentType, text)
PELVANE_SAME_VALUE(SendContentType, SendContentType, clipboard)
static_assert(static_cast<int>(models::SendContentType::clipboard) + 1 == records::kSendContentTypeCount);
#undef PELVANE_SAME_VALUE
#undef PELVANE_SAME_COUNT

// The caller names To and From is deduced, so one template serves both directions. It looks at
// nothing at run time and would compile for unrelated enumerations too. Use it only for a pair
// with value and count checks above, or a reordering on one side would silently turn one value
// into another.
template <typename To, typename From>
To same_name(From value) {
    return static_cast<To>(static_cast<int>(value));
}

// Passing the size keeps a zero byte inside the string from cutting the text short. Bytes that are
// not valid UTF-8 become replacement characters instead of an error.
QString text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Keeps a missing text distinct from an empty one. The plain overload has to stay declared above
// this one: without it, *s would convert back to an optional and the function would call itself
// without end.
std::optional<QString> text(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return text(*s);
}

// Gives one entry per string, in the same order, with empty and repeated strings kept.
QStringList texts(const std::vector<std::string>& list) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(list.size()));
    for (const auto& s : list) out.push_back(text(s));
    return out;
}

// Out has to be named by the caller because it appears only in the return type; In and F are
// deduced. The order is kept and nothing is filtered, so position n in the result belongs to
// position n in the record.
template <typename Out, typename In, typename F>
QList<Out> map_list(const std::vector<In>& in, F&& f) {
    QList<Out> out;
    out.reserve(static_cast<qsizetype>(in.size()));
    for (const auto& item : in) out.push_back(f(item));
    return out;
}

using models::narrow;

// Serves the transfers list of mapSnapshot. The strings are converted into the model's own copies,
// so their text does not depend on the record staying alive.
models::TransferTask map_task(const records::TransferTask& t) {
    models::TransferTask m;
    m.transferId = text(t.transfer_id);
    m.peerName = text(t.peer_name);
    m.peerId = text(t.peer_id);
    m.path = text(t.path);
    m.itemCount = narrow(t.item_count);
    m.skippedCount = narrow(t.skipped_count);
    m.isText = t.is_text;
    m.isClipboard = t.is_clipboard;
    // The wire field is a number here, so there is no wire enumeration to hand to same_name and
    // the value is cast directly. The opposite direction goes through content_kind_byte in toWire.
    m.contentKind = static_cast<models::SendContentType>(t.content_kind);
    m.textPreview = text(t.text_preview);
    m.direction = same_name<models::TransferDirection>(t.direction);
    m.status = same_name<models::TransferTaskStatus>(t.status);
    m.totalBytes = narrow(t.total_bytes);
    m.reportedBytes = narrow(t.reported_bytes);
    m.transferredBytes = narrow(t.transferred_bytes);
    m.bytesPerSecond = narrow(t.bytes_per_second);
    m.elapsedMs = narrow(t.elapsed_ms);
    m.averageBytesPerSecond = narrow(t.average_bytes_per_second);
    m.errorCode = text(t.error_code);
    m.errorStage = text(t.error_stage);
    m.errorMessage = text(t.error_message);
    // Without a summary in the record, symlinkSummary stays as the model's constructor left it. A
    // summary that is present but has empty lists is still assigned.
    if (t.symlink_summary) {
        models::SymlinkSummary s;
        s.packages = texts(t.symlink_summary->packages);
        s.looseLinks = texts(t.symlink_summary->loose_links);
        s.omittedCount = t.symlink_summary->omitted_count;
        m.symlinkSummary = s;
    }
    return m;
}

}  // namespace

// Besides being callable on its own, this is the callback mapSnapshot uses for both pending and
// rejected offers, so a change here shows up in both lists.
models::IncomingOffer mapIncomingOffer(const records::IncomingOffer& o) {
    models::IncomingOffer m;
    m.transferId = text(o.transfer_id);
    m.peerName = text(o.peer_name);
    m.peerId = text(o.peer_id);
    m.itemCount = narrow(o.item_count);
    m.primaryName = text(o.primary_name);
    m.totalBytes = narrow(o.total_bytes);
    m.isText = o.is_text;
    m.isClipboard = o.is_clipboard;
    m.textPreview = text(o.text_preview);
    return m;
}

// Builds the whole model anew on each call and merges nothing from an earlier snapshot. mapResult
// uses it as well, so a command's answer and a plain snapshot are converted alike.
models::DashboardSnapshot mapSnapshot(const records::DashboardSnapshot& s) {
    models::DashboardSnapshot m;
    m.revision = narrow(s.revision);
    m.discoveryStatus = same_name<models::DiscoveryStatus>(s.discovery_status);
    m.devices = map_list<models::DashboardDevice>(s.devices, [](const records::DashboardDevice& d) {
        models::DashboardDevice out;
        out.deviceId = text(d.device_id);
        out.displayName = text(d.display_name);
        out.reachable = d.reachable;
        out.verified = d.verified;
        out.platform = text(d.platform);
        out.addresses = texts(d.addresses);
        out.verifiedIdentity = text(d.verified_identity);
        out.autoReceive = d.auto_receive;
        out.relayVia = text(d.relay_via);
        return out;
    });
    m.localDeviceId = text(s.local_device_id);
    m.localDisplayName = text(s.local_display_name);
    m.receiveDirectory = text(s.receive_directory);
    m.listenerPort = s.listener_port;
    m.autoReceiveRules = map_list<models::AutoReceiveRule>(s.auto_receive_rules, [](const auto& r) {
        // The values are matched to the model's fields by position. Both leading ones are texts,
        // so swapping them, or reordering those fields in the model, would still compile and show
        // the id as the name. The same holds for the blocked devices, conflicts and saved relays
        // below.
        return models::AutoReceiveRule{text(r.device_id), text(r.display_name), r.enabled};
    });
    m.blockedDevices = map_list<models::BlockedDevice>(
        s.blocked_devices, [](const auto& b) { return models::BlockedDevice{text(b.device_id), text(b.display_name)}; });
    m.pendingOffers = map_list<models::IncomingOffer>(s.pending_offers, mapIncomingOffer);
    m.rejectedOffers = map_list<models::IncomingOffer>(s.rejected_offers, mapIncomingOffer);
    m.conflicts = map_list<models::ConflictRequest>(s.conflicts, [](const records::ConflictRequest& c) {
        return models::ConflictRequest{text(c.conflict_id), text(c.relative_path), c.conflict_kind};
    });
    m.transfers = map_list<models::TransferTask>(s.transfers, map_task);
    m.logLines = texts(s.log_lines);
    m.relay.enabled = s.relay.enabled;
    // A fixed port of 7000 is copied as 7000; when the record has none, fixedPort keeps the value
    // the model starts with.
    if (s.relay.fixed_port) m.relay.fixedPort = *s.relay.fixed_port;
    m.relay.portConflict = s.relay.port_conflict;
    m.relay.port = s.relay.port;
    m.relay.addresses = texts(s.relay.addresses);
    // Only the number of clients crosses over: three connected clients give a list of three
    // default-built entries, so size() is right but the entries hold none of the clients' data.
    // The same goes for the authorized clients on the next line.
    m.relay.connectedClients = QList<models::RelayClient>(static_cast<qsizetype>(s.relay.connected_clients.size()));
    m.relay.authorizedClients = QList<models::RelayClient>(static_cast<qsizetype>(s.relay.authorized_clients.size()));
    m.relay.savedRelays = map_list<models::SavedRelay>(s.relay.saved_relays, [](const records::DashboardSavedRelay& r) {
        return models::SavedRelay{text(r.relay_device_id), text(r.display_name), r.connected};
    });
    return m;
}

// The snapshot is mapped whether or not the command failed, so a result with an error code still
// brings the state along. Without a code, errorCode is left untouched.
models::DashboardCommandResult mapResult(const records::DashboardCommandResult& r) {
    models::DashboardCommandResult m;
    m.snapshot = mapSnapshot(r.snapshot);
    if (r.error_code) m.errorCode = same_name<models::DashboardErrorCode>(*r.error_code);
    return m;
}

models::TransferDetailSnapshot mapDetailSnapshot(const records::TransferDetailSnapshot& s) {
    models::TransferDetailSnapshot m;
    m.peerCode = text(s.peer_code);
    m.peerAddress = text(s.peer_address);
    m.peerName = text(s.peer_name);
    m.peakBytesPerSecond = narrow(s.peak_bytes_per_second);
    m.itemCount = narrow(s.item_count);
    m.fileCount = narrow(s.file_count);
    m.completedItems = narrow(s.completed_items);
    m.activeItems = narrow(s.active_items);
    m.waitingItems = narrow(s.waiting_items);
    m.items = map_list<models::TransferDetailItem>(s.items, [](const records::TransferDetailItem& i) {
        models::TransferDetailItem out;
        out.name = text(i.name);
        out.isDirectory = i.is_directory;
        out.totalFiles = narrow(i.total_files);
        out.totalBytes = narrow(i.total_bytes);
        out.transferredBytes = narrow(i.transferred_bytes);
        out.bytesPerSecond = narrow(i.bytes_per_second);
        out.status = same_name<models::TransferDetailItemStatus>(i.status);
        // An item without an active child keeps activeChild as default-built. Otherwise name,
        // total bytes and transferred bytes are filled in by position; the last two are both byte
        // counts, so their order matters.
        if (i.active_child)
            out.activeChild = models::TransferActiveChild{text(i.active_child->name), narrow(i.active_child->total_bytes),
                                                          narrow(i.active_child->transferred_bytes)};
        return out;
    });
    m.omittedItems = s.omitted_items;
    return m;
}

models::FallbackConnectionDetails mapFallbackDetails(const records::FallbackConnectionDetails& d) {
    // Also filled by position: addresses, payload, then expiry, in the order the model declares
    // its fields.
    return {texts(d.addresses), text(d.payload), narrow(d.expires_at)};
}

records::SelectedFileMetadata toWire(const models::SelectedFileMetadata& e) {
    records::SelectedFileMetadata w;
    w.path = e.path.toStdString();
    w.display_name = e.displayName.toStdString();
    // The wire size is unsigned, so a negative size is sent as 0. Cast directly, -1 would arrive
    // as 18446744073709551615.
    w.size = e.size < 0 ? 0 : static_cast<std::uint64_t>(e.size);
    w.is_directory = e.isDirectory;
    w.is_text = e.isText;
    w.is_clipboard = e.isClipboard;
    return w;
}

// Returns a byte where the other enumeration overloads return a wire enumeration. The value is
// first converted to the wire's own enumeration, and content_kind_byte then picks the byte for it.
std::uint8_t toWire(models::SendContentType v) {
    return records::content_kind_byte(same_name<records::SendContentType>(v));
}
records::DiscoveryStatus toWire(models::DiscoveryStatus v) { return same_name<records::DiscoveryStatus>(v); }
records::TransferDirection toWire(models::TransferDirection v) { return same_name<records::TransferDirection>(v); }
// Policy and decision are separate enumerations that share names such as overwrite and skip. Each
// has to be converted to its own wire type, because no check ties the numbers of one to those of
// the other.
records::DashboardConflictPolicy toWire(models::ConflictPolicy v) {
    return same_name<records::DashboardConflictPolicy>(v);
}
records::DashboardConflictDecision toWire(models::ConflictDecision v) {
    return same_name<records::DashboardConflictDecision>(v);
}
records::DashboardIncomingAction toWire(models::IncomingAction v) {
    return same_name<records::DashboardIncomingAction>(v);
}
records::DashboardTransferAction toWire(models::TransferControlAction v) {
    return same_name<records::DashboardTransferAction>(v);
}

}  // namespace pelvane::ui::bridge
