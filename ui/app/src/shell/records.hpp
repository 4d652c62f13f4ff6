#pragma once
// The tabs' lists (outgoing and incoming records, devices in the user's order), the device
// cards left open, the transfer details page, and what a record's card opens or reveals.
// GUI thread.

#include <pelvane/ui/models/list_models.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QObject>
#include <QStringList>

#include <optional>

namespace pelvane::app::shell {

struct ShellContext;

class RecordsController : public QObject {
    Q_OBJECT
public:
    explicit RecordsController(ShellContext& context, QObject* parent = nullptr);
    ~RecordsController() override;

    ui::models::RecordListModel* sendTransfers() const;
    ui::models::RecordListModel* receiveTransfers() const;
    ui::models::RecordListModel* devices() const;
    bool sendFinished() const { return send_finished_; }
    bool receiveFinished() const { return receive_finished_; }
    const QStringList& openDeviceDetails() const { return open_device_details_; }
    void toggleDeviceDetails(const QString& deviceId);
    const std::optional<QString>& openDetails() const { return open_details_; }

    // A new snapshot or new device preferences: the lists, and the host's receive settings.
    void rebuild();
    void configureHost();

    void openTransferDetails(const QString& transferId);
    void detailsClosed(const QString& transferId);
    void openReceivedFile(const QString& transferId);
    void revealTransfer(const QString& transferId);
    void requestTransferText(const QString& transferId);
    void showSkippedNotice(const ui::models::TransferTask& task);

signals:
    void transfersChanged();
    void deviceDetailsChanged();
    void detailsChanged();
    void detailsRequested(const QString& transferId);
    void transferText(const QString& transferId, bool ok, const QString& text);
    void snackBar(const QString& text, bool replace);

private:
    ShellContext& ctx_;
    mutable ui::models::TransferListModel send_;
    mutable ui::models::TransferListModel receive_;
    mutable ui::models::DeviceListModel devices_;
    bool send_finished_ = false;
    bool receive_finished_ = false;
    QStringList open_device_details_;
    std::optional<QString> open_details_;
    std::optional<QString> configured_directory_;
    std::optional<int> configured_port_;
};

}  // namespace pelvane::app::shell
