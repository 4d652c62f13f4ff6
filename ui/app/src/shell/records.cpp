/*
 * Copies the current snapshot into the three list models and answers what a record's card asks
 * for: open the file, reveal it or fetch its text. rebuild() fills the lists and drops open device
 * cards whose device has gone, while configureHost() passes receive settings on to the desktop
 * host. The file requests look the record up by id, ask the controller for a path and go on in a
 * callback. That callback may run after this object has gone, so it tests a QPointer before
 * anything else. Results leave as signals.
 */
#include "records.hpp"

#include "shell_context.hpp"

#include <pelvane/app/received_file.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/off_thread.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QPointer>

namespace pelvane::app::shell {

using namespace ui::models;

RecordsController::RecordsController(ShellContext& context, QObject* parent) : QObject(parent), ctx_(context) {}
RecordsController::~RecordsController() = default;

// The models are mutable members, which lets these const getters hand out non-const pointers. This
// controller owns them, so callers must not delete them.
RecordListModel* RecordsController::sendTransfers() const { return &send_; }
RecordListModel* RecordsController::receiveTransfers() const { return &receive_; }
RecordListModel* RecordsController::devices() const { return &devices_; }

// With no snapshot the local lists stay empty: all three models are cleared, both finished flags
// become false and every open device card is forgotten.
void RecordsController::rebuild() {
    const auto& snapshot = ctx_.controller().snapshot();
    QList<TransferTask> send, receive;
    QList<DashboardDevice> devices;
    bool send_finished = false, receive_finished = false;
    if (snapshot) {
        for (const TransferTask& t : snapshot->transfers) {
            if (t.direction == TransferDirection::send) {
                send.push_back(t);
                // One completed, failed or cancelled task is enough for its side: statuses
                // transferring and failed give true.
                send_finished = send_finished || isFinished(t.status);
            } else {
                receive.push_back(t);
                receive_finished = receive_finished || isFinished(t.status);
            }
        }
        devices = snapshot->devices;
        if (auto* preferences = ctx_.s.devicePreferences) {
            std::vector<std::pair<QString, QString>> keys;
            for (const auto& d : devices) keys.emplace_back(d.verifiedIdentity, d.deviceId);
            QList<DashboardDevice> sorted;
            // The indices refer to keys, which was filled in the order of devices, so an order of
            // 2, 0, 1 puts the third device first. An index missing from the order would drop its
            // device from the list.
            for (int i : preferences->sortOrder(keys)) sorted.push_back(devices[i]);
            devices = std::move(sorted);
        }
    }
    // Must run before devices is moved into its model below. Ids are only removed here, so
    // comparing the counts is enough to tell whether to signal.
    const qsizetype open_before = open_device_details_.size();
    open_device_details_.removeIf([&](const QString& id) {
        return std::none_of(devices.begin(), devices.end(), [&](const DashboardDevice& d) { return d.deviceId == id; });
    });
    if (open_device_details_.size() != open_before) emit deviceDetailsChanged();
    send_.setRows(std::move(send));
    receive_.setRows(std::move(receive));
    devices_.setRows(std::move(devices));
    // Stored before transfersChanged goes out, so a slot that reads sendFinished() or
    // receiveFinished() gets values that match the new rows.
    send_finished_ = send_finished;
    receive_finished_ = receive_finished;
    emit transfersChanged();
}

void RecordsController::configureHost() {
    const auto& snapshot = ctx_.controller().snapshot();
    if (!snapshot || !ctx_.s.desktop) return;
    const QString dir = snapshot->receiveDirectory;
    const int port = snapshot->listenerPort;
    if (dir.isEmpty() || port <= 0) return;
    // A snapshot that repeats both values does not configure the host again; a change in either
    // one sends both.
    if (configured_directory_ == dir && configured_port_ == port) return;
    configured_directory_ = dir;
    configured_port_ = port;
    ctx_.s.desktop->configure(port, dir);
}

void RecordsController::toggleDeviceDetails(const QString& deviceId) {
    if (!open_device_details_.removeOne(deviceId)) open_device_details_.push_back(deviceId);
    emit deviceDetailsChanged();
}

void RecordsController::openTransferDetails(const QString& transferId) {
    // Asking for the page that is already open does nothing, while another id simply takes its
    // place.
    if (!ctx_.shown || open_details_ == transferId) return;
    open_details_ = transferId;
    emit detailsChanged();
    emit detailsRequested(transferId);
}

void RecordsController::detailsClosed(const QString& transferId) {
    // A late close of a replaced page is ignored: with B open, closing A leaves B open.
    if (open_details_ != transferId) return;
    open_details_.reset();
    emit detailsChanged();
}

void RecordsController::openReceivedFile(const QString& transferId) {
    const auto task = ctx_.transfer(transferId);
    if (!task) return;
    QPointer<RecordsController> self(this);
    ctx_.controller().transferRevealPath(*task, [self](ui::Outcome<QString> path) {
        if (!self || !self->ctx_.shown) return;
        const auto& l10n = self->ctx_.l10n();
        if (!path.ok() || path.value().isEmpty()) return emit self->snackBar(qstr(l10n.recordRevealUnavailable()), false);
        const QString file = path.value();
        // The file is classified away from the GUI thread, and the page may be hidden meanwhile,
        // so the answer tests shown a second time.
        ui::desktop::runOffThread(self.data(), [file] { return classifyReceivedFile(file); },
                                  [self, file](ReceivedFileKind kind) {
                                      if (!self || !self->ctx_.shown) return;
                                      const auto& l10n = self->ctx_.l10n();
                                      switch (kind) {
                                      case ReceivedFileKind::missing:
                                          return emit self->snackBar(qstr(l10n.recordRevealUnavailable()), false);
                                      case ReceivedFileKind::runnable:
                                          // Nothing received is ever run: show it in the file manager.
                                          if (self->ctx_.s.desktop) self->ctx_.s.desktop->revealPath(file);
                                          return;
                                      case ReceivedFileKind::document:
                                          if (!openWithDefaultApplication(file))
                                              emit self->snackBar(qstr(l10n.recordOpenNoApp()), false);
                                          return;
                                      }
                                  });
    });
}

// Takes the same path as openReceivedFile() but skips the classification, since the file is only
// shown in the file manager.
void RecordsController::revealTransfer(const QString& transferId) {
    const auto task = ctx_.transfer(transferId);
    if (!task) return;
    QPointer<RecordsController> self(this);
    ctx_.controller().transferRevealPath(*task, [self](ui::Outcome<QString> path) {
        if (!self || !self->ctx_.shown) return;
        if (!path.ok() || path.value().isEmpty())
            return emit self->snackBar(qstr(self->ctx_.l10n().recordRevealUnavailable()), false);
        if (self->ctx_.s.desktop) self->ctx_.s.desktop->revealPath(path.value());
    });
}

// Answers through transferText on failure too, so the asker is not left waiting. An unknown record
// is answered before this call returns, and a hidden page does not hold the answer back.
void RecordsController::requestTransferText(const QString& transferId) {
    const auto task = ctx_.transfer(transferId);
    if (!task) return emit transferText(transferId, false, QString());
    const qint64 expected = task->totalBytes;
    QPointer<RecordsController> self(this);
    ctx_.controller().textTransferPath(*task, [self, transferId, expected](ui::Outcome<QString> path) {
        if (!self) return;
        if (!path.ok()) return emit self->transferText(transferId, false, QString());
        ui::desktop::runOffThread(self.data(), [file = path.value(), expected] { return loadTransferText(file, expected); },
                                  [self, transferId](std::optional<QString> text) {
                                      // The flag tells an empty text, true with an empty string,
                                      // from a failed load, false with an empty string.
                                      if (self) emit self->transferText(transferId, text.has_value(), text.value_or(QString()));
                                  });
    });
}

void RecordsController::showSkippedNotice(const TransferTask& task) {
    if (!ctx_.shown || open_details_ == task.transferId) return;
    const auto& l10n = ctx_.l10n();
    const bool send = task.direction == TransferDirection::send;
    QString message;
    // The singular wording needs a transfer of one item. With three items and one skipped, the
    // counted wording is used.
    if (task.itemCount == 1 && task.skippedCount == 1)
        message = ctx_.text(send ? l10n.skippedSentSingle() : l10n.skippedReceivedSingle());
    else
        message = qstr(send ? l10n.skippedSentCount(task.skippedCount) : l10n.skippedReceivedCount(task.skippedCount));
    emit snackBar(message, true);
}

}  // namespace pelvane::app::shell
