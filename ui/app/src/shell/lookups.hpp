#pragma once
// What the views look up: offers, conflicts and transfers of the current snapshot, device
// preferences (pins, remarks), the receive preferences, this device's connection details.
// GUI thread.

#include <QObject>
#include <QVariant>

namespace pelvane::app::shell {

struct ShellContext;

class LookupController : public QObject {
    Q_OBJECT
public:
    explicit LookupController(ShellContext& context, QObject* parent = nullptr);
    ~LookupController() override;

    QVariant offerById(const QString& id) const;
    QVariant conflictById(const QString& id) const;
    QVariant transferById(const QString& id) const;

    bool isPinned(const QString& identity, const QString& deviceId) const;
    bool hasPreferenceKey(const QString& identity, const QString& deviceId) const;
    QString remarkFor(const QString& identity, const QString& deviceId) const;
    void setPinned(const QString& identity, const QString& deviceId, bool pinned);

    QString receiveErrorCode() const;
    bool receivePreferencesBusy() const;
    int conflictPolicy() const;
    void changeConflictPolicy(int policy);
    QString receiveDirectoryLabel() const;
    void openReceiveDirectory();

    int requestConnectionDetails();

signals:
    void connectionDetails(int request, const QVariant& details);

private:
    ShellContext& ctx_;
    int details_requests_ = 0;
};

}  // namespace pelvane::app::shell
