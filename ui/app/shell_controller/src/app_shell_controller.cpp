/*
 * Keeps the screens' copy of the engine's state and passes their commands to the engine. A new
 * snapshot comes in by three paths: initialize() stores the first one silently and then
 * subscribes, onSnapshot() takes the pushed ones, and runCommandFor() takes the one in a command's
 * reply. The last two go through replaceSnapshot(), which compares task statuses with remembered
 * ones, refreshes the list models and queues the event signals. The remembered ids and statuses in
 * Impl are what keep an event from being raised twice. Engine and picker callbacks hold a QPointer
 * to the controller and do nothing once it is gone.
 */
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <pelvane/ui/bridge/engine_api.hpp>
#include <pelvane/ui/files/file_selection.hpp>

#include <QMetaObject>
#include <QPointer>

#include <map>

namespace pelvane::ui::shell {

namespace {
// Upper bound of detailTransferIds; when a 65th transfer completes, the oldest id is dropped.
constexpr qsizetype kMaxDetailIds = 64;
// Size above which lastTerminalStatus and seenIncomingIds are cut back to the ids in the current
// snapshot, so a long session does not grow them without end.
constexpr qsizetype kMaxRemembered = 2000;
// Longest diagnostic text in QString units, the closing ellipsis included.
constexpr int kMaxSelectionDiagnostic = 4600;
}  // namespace

// The request deletes itself through the event loop after the signal, so handlers connected to it
// can still use it while they run. QML must not keep it after the answer.
void ShellRequest::finish(const QVariant& result) {
    emit finished(result);
    deleteLater();
}

void ShellRequest::fail(const QString& code) {
    emit failed(code);
    deleteLater();
}

// State that the header keeps out of sight: the two collaborators, the memory used to tell new
// events from old ones, and the list models.
struct AppShellController::Impl {
    Impl(bridge::EngineApi& e, files::FileSelectionGateway& f, std::function<qint64()> c, ActionRecorder* r)
        : engine(e), files(f), cacheClearing(std::move(c)), recorder(r) {}
    // Held by reference like the file gateway below, so both must outlive the controller.
    bridge::EngineApi& engine;
    files::FileSelectionGateway& files;
    // May be empty; clearPrivateCache() then counts 0 bytes for the system cache.
    std::function<qint64()> cacheClearing;
    // Not owned and may be null; replaceSnapshot() checks it before each use.
    ActionRecorder* recorder;

    // Null until initialize() has got its first snapshot, and null again after dispose().
    StreamPtr<DashboardSnapshot> subscription;
    // Transfer ids of offers and received transfers that were announced already or were there at
    // start-up. An id in this set raises no further offer or autoReceive event.
    QSet<QString> seenIncomingIds;
    // Offers announced as pending and still pending at the last snapshot. An id that leaves the
    // pending list is turned into a cancel event from here.
    QList<QString> activeOfferIds;  // insertion order
    // The last completed or failed status handled for each transfer. It is kept apart from the
    // snapshot, so a repeated status raises nothing even when the transfer was missing from a
    // snapshot in between.
    QHash<QString, TransferTaskStatus> lastTerminalStatus;
    // File transfers whose completion was seen by replaceSnapshot(), as asked for by
    // hasSessionDetails(). Text and clipboard transfers are not entered.
    QList<QString> detailTransferIds;  // insertion order, at most 64

    // The models are members, so the pointers handed to QML stay the same for the controller's
    // life; a new snapshot changes their rows, not the objects.
    DeviceListModel devices;
    TransferListModel transfers;
    IncomingOfferListModel pendingOffers;
    ConflictListModel conflicts;
    AutoReceiveRuleListModel autoReceiveRules;
    BlockedDeviceListModel blockedDevices;
    SavedRelayListModel savedRelays;
};

AppShellController::AppShellController(bridge::EngineApi& engine, files::FileSelectionGateway& files,
                                       std::function<qint64()> cacheClearing, ActionRecorder* recorder,
                                       QObject* parent)
    : QObject(parent), m_impl(new Impl(engine, files, std::move(cacheClearing), recorder)) {}

// Cancels the stream for an owner that did not call dispose(). Callbacks that still arrive later
// find their QPointer null.
AppShellController::~AppShellController() {
    if (m_impl->subscription) m_impl->subscription->cancel();
}

// The seven list properties are CONSTANT in QML because these addresses do not change; row changes
// reach the views through the models themselves.
RecordListModel* AppShellController::devices() const { return &m_impl->devices; }
RecordListModel* AppShellController::transfers() const { return &m_impl->transfers; }
RecordListModel* AppShellController::pendingOffers() const { return &m_impl->pendingOffers; }
RecordListModel* AppShellController::conflicts() const { return &m_impl->conflicts; }
RecordListModel* AppShellController::autoReceiveRules() const { return &m_impl->autoReceiveRules; }
RecordListModel* AppShellController::blockedDevices() const { return &m_impl->blockedDevices; }
RecordListModel* AppShellController::savedRelays() const { return &m_impl->savedRelays; }

// The single way to raise changed(), which makes the controller silent after dispose() even when a
// late reply still updates its fields.
void AppShellController::notify() {
    if (!m_disposed) emit changed();
}

// Runs three engine calls in a chain: start, version, first snapshot. The first failure ends the
// chain through `finish`, which clears the loading flag and calls `done`, so `done` does not tell
// success from failure; the message does.
void AppShellController::initialize(std::function<void()> done) {
    m_loading = true;
    m_message.reset();
    notify();
    QPointer<AppShellController> self(this);
    // Shared end of the chain. If the controller is gone, `done` is not called at all.
    auto finish = [self, done](std::optional<Failure> failure) {
        if (!self) return;
        if (failure) {
            // A start-up failure keeps its own code behind the prefix, so code "x" gives
            // "engine_startup:x". Any other kind of failure gives the fixed startup.unexpected
            // code.
            self->m_message = failure->kind == Failure::Kind::startup ? "engine_startup:" + failure->code
                                                                      : QString("engine_startup:startup.unexpected");
        }
        self->m_loading = false;
        self->notify();
        if (done) done();
    };
    m_impl->engine.initialize([self, finish](Outcome<Unit> started) {
        if (!self) return;
        if (!started.ok()) return finish(started.failure());
        self->m_impl->engine.engineVersion([self, finish](Outcome<QString> version) {
            if (!self) return;
            if (!version.ok()) return finish(version.failure());
            self->m_engineVersion = version.value();
            self->m_impl->engine.dashboardSnapshot([self, finish](Outcome<DashboardSnapshot> snapshot) {
                if (!self) return;
                if (!snapshot.ok()) return finish(snapshot.failure());
                auto& impl = *self->m_impl;
                const DashboardSnapshot& s = snapshot.value();
                // Seeded: what is there at start-up raises no event.
                for (const auto& o : s.pendingOffers) impl.seenIncomingIds.insert(o.transferId);
                // Rejected offers are seeded too, since emitIncomingNotifications() announces
                // unseen ones of that list as well. Seeded offers are not put in activeOfferIds,
                // so their later disappearance raises no cancel event.
                for (const auto& o : s.rejectedOffers) impl.seenIncomingIds.insert(o.transferId);
                // A received transfer already listed must not look like a new automatic receive,
                // and one already completed or failed must not be reported as having just ended.
                for (const auto& t : s.transfers) {
                    if (t.direction == TransferDirection::receive) impl.seenIncomingIds.insert(t.transferId);
                    if (t.status == TransferTaskStatus::completed || t.status == TransferTaskStatus::failed)
                        impl.lastTerminalStatus.insert(t.transferId, t.status);
                }
                // Stored directly and not through replaceSnapshot(), which would compare it with
                // earlier state and raise events.
                self->m_snapshot = s;
                impl.devices.setRows(s.devices);
                impl.transfers.setRows(s.transfers);
                impl.pendingOffers.setRows(s.pendingOffers);
                impl.conflicts.setRows(s.conflicts);
                impl.autoReceiveRules.setRows(s.autoReceiveRules);
                impl.blockedDevices.setRows(s.blockedDevices);
                impl.savedRelays.setRows(s.relay.savedRelays);
                // On a repeated initialize() the earlier stream must end first, or each push would
                // be handled twice.
                if (impl.subscription) impl.subscription->cancel();
                impl.subscription = impl.engine.watchDashboard();
                // Listening starts after the ids are seeded and the snapshot is stored, so the
                // first push already has a revision and statuses to be compared with.
                impl.subscription->listen({[self](const DashboardSnapshot& pushed) {
                                               if (self) self->onSnapshot(pushed);
                                           },
                                           [self](const Failure&) {
                                               if (self) self->onSnapshotError();
                                           },
                                           {}});
                finish(std::nullopt);
            });
        });
    });
}

// Handles one pushed snapshot. With revision 7 held, a pushed 6 is dropped, while another 7 is
// taken again; the event memory keeps that repeat from raising anything twice.
void AppShellController::onSnapshot(const DashboardSnapshot& snapshot) {
    if (m_disposed) return;
    if (m_snapshot && snapshot.revision < m_snapshot->revision) return;
    replaceSnapshot(snapshot);
    notify();
}

// The last snapshot stays in place and the screens go on showing it; the message tells them that
// it no longer follows the engine.
void AppShellController::onSnapshotError() {
    m_message = QString("updates_stopped");
    notify();
}

// Short form for commands whose caller needs the success flag but not the engine's result.
void AppShellController::runCommand(Command command, std::function<void(bool)> done) {
    runCommandFor(std::move(command), [done](bool ok, const DashboardCommandResult*) {
        if (done) done(ok);
    });
}

// Runs one command from start to reply. The busy flag covers the whole time until the reply,
// including work a command does before it calls the engine, such as the file preparation in
// sendSelection(). A command must therefore reply once on every path while the controller lives,
// or the flag stays set.
void AppShellController::runCommandFor(Command command,
                                       std::function<void(bool, const DashboardCommandResult*)> answered) {
    if (m_busy) {
        // The refusal is queued so that `answered` does not run inside the caller's own call: a
        // QML form can return its request before finished(false) is emitted. The message is left
        // alone, as it belongs to the running command.
        if (answered) QMetaObject::invokeMethod(this, [answered] { answered(false, nullptr); }, Qt::QueuedConnection);
        return;
    }
    // Set before the command starts; set afterwards, it would stay true for good if the reply came
    // within the call.
    m_busy = true;
    m_message.reset();
    m_messageDetail.reset();
    notify();
    QPointer<AppShellController> self(this);
    command(m_impl->engine, [self, answered](Outcome<DashboardCommandResult> result) {
        if (!self) return;
        bool ok = false;
        if (result.ok()) {
            // A reply with an error code still carries a snapshot, and that snapshot is taken as
            // well. In that case `ok` is false but the result pointer is not null; it is null when
            // the call itself failed.
            self->replaceSnapshot(result.value().snapshot);
            if (result.value().errorCode)
                self->m_message = messageCodeFor(*result.value().errorCode);
            else
                self->m_message.reset();
            ok = !result.value().errorCode;
        } else {
            self->m_message = QString("operation_failed");
        }
        // Cleared before `answered` runs, so the callback may start the next command. Snapshot,
        // message and flag have all changed by the time of the one notify().
        self->m_busy = false;
        self->notify();
        // The pointer refers to this reply's local result and is valid only during the call; a
        // callback that needs the data later must copy it.
        if (answered) answered(ok, result.ok() ? &result.value() : nullptr);
    });
}

// Makes `snapshot` the current one and works out what happened since the last. Events are
// collected first and queued at the end, so their receivers find the new snapshot and the new
// model rows in place. The caller must call notify() afterwards.
void AppShellController::replaceSnapshot(DashboardSnapshot snapshot) {
    auto& impl = *m_impl;
    // Statuses by transfer id before the change. It stays unset when no snapshot was held, which
    // is different from a held snapshot with no transfers.
    std::optional<QHash<QString, TransferTaskStatus>> previous;
    if (m_snapshot) {
        previous.emplace();
        for (const auto& t : m_snapshot->transfers) previous->insert(t.transferId, t.status);
    }
    m_snapshot = snapshot;
    QList<std::function<void()>> raised;
    const bool disposed = m_disposed;
    QPointer<AppShellController> self(this);
    // The closure keeps its own copy of the task because it runs after this method has returned.
    // It checks for disposal again on delivery, since dispose() can be called between queueing and
    // delivery.
    auto raise = [&](auto signal, const TransferTask& task) {
        raised.push_back([self, signal, task] {
            if (self && !self->m_disposed) emit(self->*signal)(task);
        });
    };
    for (const auto& t : snapshot.transfers) {
        std::optional<TransferTaskStatus> before;
        if (previous) {
            auto it = previous->find(t.transferId);
            if (it != previous->end()) before = *it;
        }
        // The default status is a mere filler for ids without an entry; `had_last` decides whether
        // the value counts.
        const auto last = impl.lastTerminalStatus.value(t.transferId, TransferTaskStatus::awaitingAcceptance);
        const bool had_last = impl.lastTerminalStatus.contains(t.transferId);
        // Needs a status from the previous snapshot, so a transfer first seen as completed raises
        // no skippedCompletion. One going from running to completed with 2 skipped items raises
        // skippedCompletion and then, below, transferCompleted.
        if (t.status == TransferTaskStatus::completed && t.skippedCount > 0 && before &&
            *before != TransferTaskStatus::completed)
            raise(&AppShellController::skippedCompletion, t);
        // Compares with the remembered terminal status, not the previous snapshot. A transfer
        // first seen as completed therefore still counts, and so does one that failed earlier and
        // has now completed; a second snapshot with the same completed status does not.
        if (t.status == TransferTaskStatus::completed && (!had_last || last != TransferTaskStatus::completed)) {
            impl.lastTerminalStatus.insert(t.transferId, TransferTaskStatus::completed);
            if (!t.isText && !t.isClipboard) {
                // Removing the id first moves a repeated one to the newest end and keeps the list
                // free of duplicates, so dropping the first entry drops the oldest.
                impl.detailTransferIds.removeAll(t.transferId);
                impl.detailTransferIds.push_back(t.transferId);
                if (impl.detailTransferIds.size() > kMaxDetailIds) impl.detailTransferIds.removeFirst();
            }
            // A received clipboard transfer raises this signal in addition to transferCompleted,
            // and before it.
            if (t.direction == TransferDirection::receive && t.isClipboard)
                raise(&AppShellController::clipboardCompletion, t);
            raise(&AppShellController::transferCompleted, t);
            // The recorder is called at once, inside the loop, unlike the queued signals. At this
            // point the list models still hold the old rows.
            if (impl.recorder) impl.recorder->recordSuccess(snapshot, t);
        } else if (t.status == TransferTaskStatus::failed && (!had_last || last != TransferTaskStatus::failed)) {
            impl.lastTerminalStatus.insert(t.transferId, TransferTaskStatus::failed);
            raise(&AppShellController::transferFailed, t);
            if (impl.recorder) impl.recorder->recordFailure(snapshot, t);
        }
    }
    // Forgets transfers that are no longer listed, for example after their record was deleted.
    if (!impl.detailTransferIds.isEmpty()) {
        QSet<QString> listed;
        for (const auto& t : snapshot.transfers) listed.insert(t.transferId);
        impl.detailTransferIds.removeIf([&](const QString& id) { return !listed.contains(id); });
    }
    // Above 2000 entries the table is rebuilt from the transfers in this snapshot that have ended.
    // Keeping those is necessary: without their entries the next snapshot would report them as
    // ended once more.
    if (impl.lastTerminalStatus.size() > kMaxRemembered) {
        QHash<QString, TransferTaskStatus> kept;
        for (const auto& t : snapshot.transfers)
            if (t.status == TransferTaskStatus::completed || t.status == TransferTaskStatus::failed)
                kept.insert(t.transferId, t.status);
        impl.lastTerminalStatus = std::move(kept);
    }
    impl.devices.setRows(snapshot.devices);
    impl.transfers.setRows(snapshot.transfers);
    impl.pendingOffers.setRows(snapshot.pendingOffers);
    impl.conflicts.setRows(snapshot.conflicts);
    impl.autoReceiveRules.setRows(snapshot.autoReceiveRules);
    impl.blockedDevices.setRows(snapshot.blockedDevices);
    impl.savedRelays.setRows(snapshot.relay.savedRelays);
    // Queued in the order of the transfer list, ahead of the incoming notifications queued by the
    // call below.
    if (!disposed)
        for (auto& event : raised) QMetaObject::invokeMethod(this, std::move(event), Qt::QueuedConnection);
    emitIncomingNotifications(snapshot);
}

// Compares the incoming side of the snapshot with the remembered ids and queues offer, cancel and
// autoReceive events in that order. Offers are marked as seen before the transfers are looked at,
// so an accepted offer that shows up as a transfer with the same id is not announced again as an
// automatic receive.
void AppShellController::emitIncomingNotifications(const DashboardSnapshot& snapshot) {
    auto& impl = *m_impl;
    QList<IncomingNotificationEvent> events;
    auto offer_event = [](const IncomingOffer& o) {
        return IncomingNotificationEvent{IncomingNotificationKind::offer, o.transferId, o.peerName, o.peerId, o.itemCount,
                                         o.isText};
    };
    QSet<QString> current;
    for (const auto& o : snapshot.pendingOffers) {
        current.insert(o.transferId);
        if (!impl.seenIncomingIds.contains(o.transferId)) {
            impl.seenIncomingIds.insert(o.transferId);
            impl.activeOfferIds.push_back(o.transferId);
            events.push_back(offer_event(o));
        }
    }
    // An offer first seen as already rejected is still announced once. It does not enter
    // activeOfferIds, so no cancel event follows it.
    for (const auto& o : snapshot.rejectedOffers) {
        if (!impl.seenIncomingIds.contains(o.transferId)) {
            impl.seenIncomingIds.insert(o.transferId);
            events.push_back(offer_event(o));
        }
    }
    // An offer gets its cancel event when it leaves the pending list for whatever reason,
    // acceptance included. With A and B active and only B still pending, A is cancelled and the
    // list becomes B.
    if (!impl.activeOfferIds.isEmpty()) {
        QList<QString> still;
        for (const auto& id : impl.activeOfferIds) {
            if (current.contains(id))
                still.push_back(id);
            else
                events.push_back({IncomingNotificationKind::cancel, id, {}, {}, 0, false});
        }
        impl.activeOfferIds = still;
    }
    for (const auto& t : snapshot.transfers) {
        if (t.direction != TransferDirection::receive || impl.seenIncomingIds.contains(t.transferId)) continue;
        // Marked before the status is checked: a receive first seen as failed or cancelled gives
        // no event now, nor later if its status changes.
        impl.seenIncomingIds.insert(t.transferId);
        if (t.status != TransferTaskStatus::failed && t.status != TransferTaskStatus::cancelled)
            events.push_back({IncomingNotificationKind::autoReceive, t.transferId, t.peerName, t.peerId, t.itemCount,
                              t.isText});
    }
    // Same limit as for the terminal statuses. The ids still listed must be kept, or they would be
    // announced again with the next snapshot.
    if (impl.seenIncomingIds.size() > kMaxRemembered) {
        QSet<QString> kept;
        for (const auto& o : snapshot.pendingOffers) kept.insert(o.transferId);
        for (const auto& o : snapshot.rejectedOffers) kept.insert(o.transferId);
        for (const auto& t : snapshot.transfers)
            if (t.direction == TransferDirection::receive) kept.insert(t.transferId);
        impl.seenIncomingIds = std::move(kept);
    }
    // Placed after the bookkeeping, so the remembered ids stay in step with the snapshot even when
    // nothing may be delivered any more.
    if (m_disposed) return;
    QPointer<AppShellController> self(this);
    for (const auto& event : events)
        QMetaObject::invokeMethod(
            this,
            [self, event] {
                if (self && !self->m_disposed) emit self->incomingNotification(event);
            },
            Qt::QueuedConnection);
}

// ---- commands ----

namespace {
// The engine puts the task a send creates at the front of its list, so the send's own answer
// names it as its first outgoing task.
std::optional<TransferTask> created_send(const DashboardSnapshot& answer) {
    for (const auto& t : answer.transfers)
        if (t.direction == TransferDirection::send) return t;
    return std::nullopt;
}
}  // namespace

// Passes on the created task alone. Nothing is given both when the send failed and when it
// succeeded without an outgoing task in the answer; callers that must tell these apart use the
// other overload.
void AppShellController::sendSelection(const DashboardDevice& device, const QList<SelectedFileMetadata>& selection,
                                       std::function<void(std::optional<TransferTask>)> done) {
    sendSelection(device, selection, [done](bool, std::optional<TransferTask> created) {
        if (done) done(std::move(created));
    });
}

// Sends in two steps under one busy flag: the file gateway prepares the selection, then the engine
// starts the send with the prepared entries. The content kind is worked out beforehand from the
// original selection, because its paths are the ones selectMedia() remembered.
void AppShellController::sendSelection(const DashboardDevice& device, const QList<SelectedFileMetadata>& selection,
                                       std::function<void(bool, std::optional<TransferTask>)> answered) {
    // One entry from the media picker is enough to set this for the whole selection.
    bool media = false;
    for (const auto& e : selection)
        if (m_pickedMediaPaths.contains(e.path)) media = true;
    const SendContentType kind = sendContentTypeFromSelection(selection, media);
    QPointer<AppShellController> self(this);
    const QString device_id = device.deviceId;
    runCommandFor(
        [self, selection, device_id, kind](bridge::EngineApi&, Reply<DashboardCommandResult> reply) {
            self->m_impl->files.prepareForSend(selection, [self, selection, device_id, kind, reply](
                                                              Outcome<QList<SelectedFileMetadata>> prepared) {
                // Gone while the host prepared the files: nothing is sent for a window that closed.
                if (!self) return;
                // If preparation failed, the send goes on with the entries as they were picked.
                const QList<SelectedFileMetadata> entries = prepared.ok() ? prepared.value() : selection;
                // Tells whether preparation replaced anything: a different count, or a different
                // path at the same position. Picked [a, b] and prepared [a, c] differ at the
                // second entry; the same paths in the same order do not.
                bool differs = entries.size() != selection.size();
                for (qsizetype i = 0; !differs && i < entries.size(); ++i)
                    differs = entries[i].path != selection[i].path;
                self->m_impl->engine.startSend(device_id, entries, kind,
                                               [self, differs, reply](Outcome<DashboardCommandResult> result) {
                                                   // Done after the engine's answer, success or not,
                                                   // and only if prepared entries took the place of
                                                   // picked ones.
                                                   if (differs && self) self->m_impl->files.releasePrepared();
                                                   reply(std::move(result));
                                               });
            });
        },
        [self, selection, answered](bool ok, const DashboardCommandResult* result) {
            if (!self) return;
            std::optional<TransferTask> created;
            if (ok && result) {
                // Forgotten only on success, so that sending the same selection again after a
                // failure still counts its entries as media.
                for (const auto& e : selection) self->m_pickedMediaPaths.remove(e.path);
                created = created_send(result->snapshot);
            }
            if (answered) answered(ok, std::move(created));
        });
}

// Reads nothing but the offer's id, which is why decideIncomingOffer() can pass an offer with no
// other field set. The commands below that take a task or a conflict request do the same with its
// id.
void AppShellController::decideIncoming(const IncomingOffer& offer, IncomingAction action, ConflictPolicy policy,
                                        std::function<void(bool)> done) {
    const QString id = offer.transferId;
    runCommand([id, action, policy](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.decideIncoming(action, policy, id, std::move(reply));
    }, std::move(done));
}

void AppShellController::decideConflict(const ConflictRequest& request, ConflictDecision decision,
                                        std::function<void(bool)> done) {
    const QString id = request.conflictId;
    runCommand([id, decision](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.decideConflict(decision, id, std::move(reply));
    }, std::move(done));
}

void AppShellController::control(const TransferTask& task, TransferControlAction action,
                                 std::function<void(bool)> done) {
    const QString id = task.transferId;
    runCommand([id, action](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.controlTransfer(action, id, std::move(reply));
    }, std::move(done));
}

// Leaves the link policy out of the engine call; retryWithLinkPolicy() is the form that passes
// one.
void AppShellController::retry(const TransferTask& task, std::function<void(bool)> done) {
    const QString id = task.transferId;
    runCommand([id](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) { engine.retryTransfer(id, std::move(reply)); },
               std::move(done));
}

void AppShellController::retryWithLinkPolicy(const TransferTask& task, bool linkPolicy,
                                             std::function<void(bool)> done) {
    const QString id = task.transferId;
    runCommand([id, linkPolicy](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.retryTransferWithLinkPolicy(linkPolicy, id, std::move(reply));
    }, std::move(done));
}

void AppShellController::deleteRecord(const TransferTask& task, std::function<void(bool)> done) {
    const QString id = task.transferId;
    runCommand([id](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) { engine.deleteTransferRecord(id, std::move(reply)); },
               std::move(done));
}

// Covers one direction per call; clearing both takes two commands, the second started after the
// first has answered.
void AppShellController::clearRecords(TransferDirection direction, std::function<void(bool)> done) {
    runCommand([direction](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.clearTransferRecords(direction, std::move(reply));
    }, std::move(done));
}

void AppShellController::setAutoReceiveRule(const QString& deviceIdentity, bool enabled,
                                            std::function<void(bool)> done) {
    runCommand([deviceIdentity, enabled](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.setAutoReceiveRule(deviceIdentity, enabled, std::move(reply));
    }, std::move(done));
}

void AppShellController::unblockDevice(const QString& deviceId, std::function<void(bool)> done) {
    runCommand([deviceId](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) { engine.unblockDevice(deviceId, std::move(reply)); },
               std::move(done));
}

// Text that is blank after trimming never becomes a command: the message is set at once and `done`
// gets false through the event loop, as with a busy refusal. This check comes before the busy
// check, so it also answers while another command runs.
void AppShellController::addFallbackConnection(const QString& text, std::function<void(bool)> done) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        m_message = QString("connection_input_required");
        notify();
        if (done) QMetaObject::invokeMethod(this, [done] { done(false); }, Qt::QueuedConnection);
        return;
    }
    runCommand([trimmed](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.addFallbackConnection(trimmed, std::move(reply));
    }, std::move(done));
}

void AppShellController::updateLocalDeviceName(const QString& name, std::function<void(bool)> done) {
    runCommand([name](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) {
        engine.updateLocalDeviceDisplayName(name, std::move(reply));
    }, std::move(done));
}

void AppShellController::refresh(std::function<void(bool)> done) {
    runCommand([](bridge::EngineApi& engine, Reply<DashboardCommandResult> reply) { engine.refreshDashboard(std::move(reply)); },
               std::move(done));
}


// ---- pickers ----

void AppShellController::selectFiles(std::function<void(std::optional<QList<SelectedFileMetadata>>)> done) {
    // The pickers do not use the busy flag, so one can be open while a command runs. `done` is
    // called without a check here and in the other pickers, so it must not be empty.
    QPointer<AppShellController> self(this);
    m_impl->files.selectFiles([self, done](Outcome<QList<SelectedFileMetadata>> picked) {
        if (!self) return;
        if (picked.ok()) {
            // An empty pick is answered like no pick and sets no message, since nothing went
            // wrong.
            done(picked.value().isEmpty() ? std::nullopt : std::optional(picked.value()));
            return;
        }
        const Failure& f = picked.failure();
        // The limit code counts only from a host failure; the same code in another kind of failure
        // gives files_open_failed.
        self->m_message = f.kind == Failure::Kind::host && f.code == "selection_limit" ? QString("selection_limit")
                                                                                        : QString("files_open_failed");
        self->notify();
        done(std::nullopt);
    });
}

// Moves mediaSelectionState to loading and then to cancelled, ready or failed. The end state stays
// until the next call, so the screens can still read how the last pick ended.
void AppShellController::selectMedia(std::function<void(std::optional<QList<SelectedFileMetadata>>)> done) {
    m_mediaState = MediaSelectionState::loading;
    m_message.reset();
    notify();
    QPointer<AppShellController> self(this);
    m_impl->files.selectMedia([self, done](Outcome<QList<SelectedFileMetadata>> picked) {
        if (!self) return;
        std::optional<QList<SelectedFileMetadata>> answer;
        if (picked.ok()) {
            if (picked.value().isEmpty()) {
                self->m_mediaState = MediaSelectionState::cancelled;
            } else {
                self->m_mediaState = MediaSelectionState::ready;
                // Remembered so that sendSelection() can tell these files from others by path
                // alone. The paths are removed by a successful send or by releaseSelection().
                for (const auto& e : picked.value()) self->m_pickedMediaPaths.insert(e.path);
                answer = picked.value();
            }
        } else {
            const Failure& f = picked.failure();
            // Failures that do not come from the host match none of the codes below and end as
            // media_failed.
            const QString code = f.kind == Failure::Kind::host ? f.code : QString();
            // Both limit codes are shown as one, while the three codes in the next branch are
            // passed on unchanged.
            if (code == "media_limit" || code == "selection_limit")
                self->m_message = QString("media_limit");
            else if (code == "media_unsupported" || code == "media_cloud_unavailable" || code == "media_unavailable")
                self->m_message = code;
            else
                self->m_message = QString("media_failed");
            self->m_mediaState = MediaSelectionState::failed;
        }
        self->notify();
        done(answer);
    });
}

namespace {
// Builds the detail text for a failed folder pick. It gives nothing unless the host sent all four
// details and the stage is one of the known five; the message code then stands without a detail.
std::optional<QString> selection_diagnostic(const Failure& f) {
    if (f.kind != Failure::Kind::host || !f.details.asMap()) return std::nullopt;
    const auto stage = f.details.stringAt("stage");
    const auto exception = f.details.stringAt("exception");
    const auto reason = f.details.stringAt("reason");
    const auto stack = f.details.stringAt("stack");
    if (!stage || !exception || !reason || !stack) return std::nullopt;
    static const QStringList stages = {"directory_start", "directory_enumerate", "directory_file_open",
                                       "directory_close", "selection_close"};
    if (!stages.contains(QString::fromStdString(*stage))) return std::nullopt;
    QString text = QString::fromStdString(*stage) + " · " + QString::fromStdString(*exception) + "\nReason: " +
                   QString::fromStdString(*reason) + "\n\nStack trace:\n" + QString::fromStdString(*stack);
    // Cut to 4599 units plus the ellipsis, which makes exactly 4600.
    if (text.size() > kMaxSelectionDiagnostic) text = text.left(kMaxSelectionDiagnostic - 1) + QStringLiteral("…");
    return text;
}
}  // namespace

// Clears the old message and detail before the picker opens, so a detail from an earlier failure
// cannot stand beside a new result.
void AppShellController::selectDirectory(std::function<void(std::optional<QList<SelectedFileMetadata>>)> done) {
    m_message.reset();
    m_messageDetail.reset();
    notify();
    QPointer<AppShellController> self(this);
    m_impl->files.selectDirectory([self, done](Outcome<std::optional<QList<SelectedFileMetadata>>> picked) {
        if (!self) return;
        if (picked.ok()) {
            // The picker's own optional is passed on as it is; unlike in selectFiles(), an empty
            // list is not turned into no answer.
            done(picked.value());
            return;
        }
        self->m_message = QString("folder_open_failed");
        self->m_messageDetail = selection_diagnostic(picked.failure());
        self->notify();
        done(std::nullopt);
    });
}

// For a selection that will not be sent. Its paths lose their media mark, so the same files count
// as media again only after another media pick.
void AppShellController::releaseSelection(const QList<SelectedFileMetadata>& entries) {
    for (const auto& e : entries) m_pickedMediaPaths.remove(e.path);
    m_impl->files.releasePrepared();
}

// ---- queries ----

void AppShellController::fallbackConnectionDetails(
    std::function<void(std::optional<FallbackConnectionDetails>)> done) {
    // Runs beside commands without touching the busy flag. A failure sets a message and answers
    // with nothing.
    QPointer<AppShellController> self(this);
    m_impl->engine.fallbackConnectionDetails([self, done](Outcome<FallbackConnectionDetails> details) {
        if (!self) return;
        if (details.ok()) {
            done(details.value());
            return;
        }
        self->m_message = QString("connection_details_unavailable");
        self->notify();
        done(std::nullopt);
    });
}

// The engine's cache goes first, and the system cache is cleared only if that succeeded. The
// answer is the sum: 300 bytes from the engine and 200 from the system give 500. A failure sets no
// message, so the caller must act on the missing value.
void AppShellController::clearPrivateCache(std::function<void(std::optional<qint64>)> done) {
    QPointer<AppShellController> self(this);
    m_impl->engine.clearPrivateCache([self, done](Outcome<qint64> freed) {
        if (!self) return;
        if (!freed.ok()) {
            done(std::nullopt);
            return;
        }
        const qint64 system = self->m_impl->cacheClearing ? self->m_impl->cacheClearing() : 0;
        done(freed.value() + system);
    });
}

// The stream belongs to the caller. The controller keeps no hold on it, so dispose() does not
// cancel it.
StreamPtr<TransferDetailSnapshot> AppShellController::watchTransferDetails(const QString& transferId) {
    return m_impl->engine.watchTransferDetails(transferId);
}

// The engine answers the caller directly, here and in transferRevealPath(): a failure reaches
// `done` as such and sets no message.
void AppShellController::textTransferPath(const TransferTask& task, Reply<QString> done) {
    m_impl->engine.textTransferPath(task.transferId, std::move(done));
}

void AppShellController::transferRevealPath(const TransferTask& task, Reply<QString> done) {
    m_impl->engine.transferRevealPath(task.transferId, std::move(done));
}

// True for file transfers that completed while this controller was following the engine. Those
// already completed at start-up are not included.
bool AppShellController::hasSessionDetails(const QString& transferId) const {
    return m_impl->detailTransferIds.contains(transferId);
}

// Calls `done` whether or not the engine accepted the notice; the message is changed only on
// failure.
void AppShellController::handleNetworkChanged(std::function<void()> done) {
    QPointer<AppShellController> self(this);
    m_impl->engine.notifyNetworkChanged([self, done](Outcome<Unit> outcome) {
        if (!self) return;
        if (!outcome.ok()) {
            self->m_message = QString("network_changed");
            self->notify();
        }
        if (done) done();
    });
}

// Shares the network_changed message with handleNetworkChanged(), so the screens cannot tell the
// two failures apart by code.
void AppShellController::handleDiscoveryStatus(DiscoveryStatus status, std::function<void()> done) {
    QPointer<AppShellController> self(this);
    m_impl->engine.notifyDiscoveryStatus(status, [self, done](Outcome<Unit> outcome) {
        if (!self) return;
        if (!outcome.ok()) {
            self->m_message = QString("network_changed");
            self->notify();
        }
        if (done) done();
    });
}

// Reduces host codes to the few that the screens get: share_permission_denied and
// selection_open_failed both become share_permission, and a code not named here becomes
// share_failed.
void AppShellController::reportShareFailure(const Failure& failure) {
    const QString code = failure.kind == Failure::Kind::host ? failure.code : QString("share_failed");
    if (code == "share_empty" || code == "share_limit" || code == "share_unsupported")
        m_message = code;
    else if (code == "share_permission_denied" || code == "selection_open_failed")
        m_message = QString("share_permission");
    else
        m_message = QString("share_failed");
    notify();
}

// The detail is dropped because it would belong to an earlier message.
void AppShellController::reportSelectionLimit() {
    m_message = QString("selection_limit");
    m_messageDetail.reset();
    notify();
}

void AppShellController::clearMessage() {
    m_message.reset();
    m_messageDetail.reset();
    notify();
}

// Ends the stream and silences every signal of the controller for good, as nothing sets the flag
// back. A command still running is not stopped: its reply updates the fields and its callback is
// called, but changed() is not raised.
void AppShellController::dispose() {
    if (m_impl->subscription) {
        m_impl->subscription->cancel();
        m_impl->subscription.reset();
    }
    m_disposed = true;
}

// ---- QML forms ----

ShellRequest* AppShellController::request() { return new ShellRequest(this); }

namespace {
// Turns a request into the callback of a command. The guarded pointer covers a request deleted
// before the answer. A refused or failed command arrives as finished(false), not through failed().
std::function<void(bool)> answer(ShellRequest* request) {
    QPointer<ShellRequest> r(request);
    return [r](bool ok) {
        if (r) r->finish(ok);
    };
}
// Returns a copy of the first list item whose id field equals `wanted`, so the result stays valid
// when the snapshot is replaced. Without a snapshot it finds nothing.
template <typename T>
std::optional<T> find_by(const std::optional<DashboardSnapshot>& s, const QList<T> DashboardSnapshot::*list,
                         QString T::*id, const QString& wanted) {
    if (!s) return std::nullopt;
    for (const T& item : (*s).*list)
        if (item.*id == wanted) return item;
    return std::nullopt;
}
}  // namespace

// The ints are cast straight to the enums, here and in the other QML forms, so QML must pass the
// enums' own numeric values.
ShellRequest* AppShellController::decideIncomingOffer(const QString& offerId, int action, int policy) {
    auto* r = request();
    IncomingOffer offer;
    offer.transferId = offerId;
    decideIncoming(offer, static_cast<IncomingAction>(action), static_cast<ConflictPolicy>(policy), answer(r));
    return r;
}

ShellRequest* AppShellController::decideConflictRequest(const QString& conflictId, int decision) {
    auto* r = request();
    ConflictRequest conflict;
    conflict.conflictId = conflictId;
    decideConflict(conflict, static_cast<ConflictDecision>(decision), answer(r));
    return r;
}

// The id is set again after the lookup, so a transfer missing from the snapshot is still passed to
// the engine, which then decides on it.
ShellRequest* AppShellController::controlTransfer(const QString& transferId, int action) {
    auto* r = request();
    TransferTask task = find_by(m_snapshot, &DashboardSnapshot::transfers, &TransferTask::transferId, transferId)
                            .value_or(TransferTask());
    task.transferId = transferId;
    control(task, static_cast<TransferControlAction>(action), answer(r));
    return r;
}

// `linkPolicy` counts only when `withPolicy` is true; otherwise its value is ignored and the plain
// retry runs.
ShellRequest* AppShellController::retryTransfer(const QString& transferId, bool linkPolicy, bool withPolicy) {
    auto* r = request();
    TransferTask task;
    task.transferId = transferId;
    if (withPolicy)
        retryWithLinkPolicy(task, linkPolicy, answer(r));
    else
        retry(task, answer(r));
    return r;
}

ShellRequest* AppShellController::deleteTransfer(const QString& transferId) {
    auto* r = request();
    TransferTask task;
    task.transferId = transferId;
    deleteRecord(task, answer(r));
    return r;
}

ShellRequest* AppShellController::clearTransfers(int direction) {
    auto* r = request();
    clearRecords(static_cast<TransferDirection>(direction), answer(r));
    return r;
}

ShellRequest* AppShellController::setAutoReceive(const QString& deviceIdentity, bool enabled) {
    auto* r = request();
    setAutoReceiveRule(deviceIdentity, enabled, answer(r));
    return r;
}

ShellRequest* AppShellController::unblock(const QString& deviceId) {
    auto* r = request();
    unblockDevice(deviceId, answer(r));
    return r;
}

// Blank text ends in finished(false) without an engine call, with the message set by
// addFallbackConnection().
ShellRequest* AppShellController::addConnection(const QString& text) {
    auto* r = request();
    addFallbackConnection(text, answer(r));
    return r;
}

ShellRequest* AppShellController::renameDevice(const QString& name) {
    auto* r = request();
    updateLocalDeviceName(name, answer(r));
    return r;
}

// The new data arrives through the snapshot and the models; the request tells only whether the
// refresh succeeded.
ShellRequest* AppShellController::refreshDevices() {
    auto* r = request();
    refresh(answer(r));
    return r;
}

}  // namespace pelvane::ui::shell
