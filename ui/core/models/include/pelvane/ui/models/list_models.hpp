#pragma once
// List models over the UI models, for QML views: one role per property of the row's gadget
// (named as the property) plus "modelData", the whole row. Rows are replaced as a whole list;
// a list with the same keys in the same order changes with one range dataChanged, a single
// inserted or removed row with insert/remove rows, anything else with a reset. GUI thread only.

#include <pelvane/ui/models/transfer_models.hpp>

#include <QAbstractListModel>
#include <QHash>
#include <QList>

namespace pelvane::ui::models {

class RecordListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    int count() const { return rowCount(); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // The whole row as a value (the "modelData" role).
    Q_INVOKABLE QVariant get(int row) const;

signals:
    void countChanged();

protected:
    RecordListModel(const QMetaObject& rowType, QObject* parent);
    virtual int size() const = 0;
    virtual const void* row(int index) const = 0;
    virtual QVariant rowValue(int index) const = 0;
    virtual QString key(int index) const = 0;

    // Replaces the rows through `swap`, which installs the new list; `newKeys` are the new rows' keys.
    template <typename Swap>
    void replaceRows(const QStringList& newKeys, Swap&& swap);

private:
    const QMetaObject& m_rowType;
};

QString rowKey(const TransferTask& row);
QString rowKey(const DashboardDevice& row);
QString rowKey(const IncomingOffer& row);
QString rowKey(const ConflictRequest& row);
QString rowKey(const AutoReceiveRule& row);
QString rowKey(const BlockedDevice& row);
QString rowKey(const SavedRelay& row);
QString rowKey(const TransferDetailItem& row);
QString rowKey(const SendSelectionGroup& row);

template <typename T>
class ListModel final : public RecordListModel {
public:
    explicit ListModel(QObject* parent = nullptr) : RecordListModel(T::staticMetaObject, parent) {}
    const QList<T>& rows() const { return m_rows; }
    void setRows(QList<T> rows) {
        QStringList keys;
        keys.reserve(rows.size());
        for (const T& r : rows) keys.push_back(rowKey(r));
        replaceRows(keys, [&] { m_rows = std::move(rows); });
    }

protected:
    int size() const override { return int(m_rows.size()); }
    const void* row(int index) const override { return &m_rows[index]; }
    QVariant rowValue(int index) const override { return QVariant::fromValue(m_rows[index]); }
    QString key(int index) const override { return rowKey(m_rows[index]); }

private:
    QList<T> m_rows;
};

using TransferListModel = ListModel<TransferTask>;
using DeviceListModel = ListModel<DashboardDevice>;
using IncomingOfferListModel = ListModel<IncomingOffer>;
using ConflictListModel = ListModel<ConflictRequest>;
using AutoReceiveRuleListModel = ListModel<AutoReceiveRule>;
using BlockedDeviceListModel = ListModel<BlockedDevice>;
using SavedRelayListModel = ListModel<SavedRelay>;
using TransferDetailItemListModel = ListModel<TransferDetailItem>;
using SendSelectionGroupListModel = ListModel<SendSelectionGroup>;

template <typename Swap>
void RecordListModel::replaceRows(const QStringList& newKeys, Swap&& swap) {
    const int old_size = size();
    const int new_size = int(newKeys.size());
    QStringList old_keys;
    old_keys.reserve(old_size);
    for (int i = 0; i < old_size; ++i) old_keys.push_back(key(i));
    if (old_keys == newKeys) {
        swap();
        if (new_size > 0) emit dataChanged(index(0), index(new_size - 1));
        return;
    }
    // One row more or less, the others in the same order.
    auto single_difference = [](const QStringList& longer, const QStringList& shorter) -> int {
        if (longer.size() != shorter.size() + 1) return -1;
        int i = 0;
        while (i < shorter.size() && longer[i] == shorter[i]) ++i;
        for (int j = i; j < shorter.size(); ++j)
            if (longer[j + 1] != shorter[j]) return -1;
        return i;
    };
    if (int at = single_difference(newKeys, old_keys); at >= 0) {
        beginInsertRows({}, at, at);
        swap();
        endInsertRows();
        if (new_size > 1) emit dataChanged(index(0), index(new_size - 1));
    } else if (int gone = single_difference(old_keys, newKeys); gone >= 0) {
        beginRemoveRows({}, gone, gone);
        swap();
        endRemoveRows();
        if (new_size > 0) emit dataChanged(index(0), index(new_size - 1));
    } else {
        beginResetModel();
        swap();
        endResetModel();
    }
    if (old_size != new_size) emit countChanged();
}

}  // namespace pelvane::ui::models
