#pragma once
// The rows of the details page's queue: one per item the detail record lists, in its order,
// with the texts each row shows worked out here so a row's delegate only places them.
//
// A new record changes the model as little as it can: the listed window of at most 100 items
// slides by removing rows at one end and inserting them at the other, rows whose shown values
// changed get one dataChanged over their range, and a list that shares nothing with the old
// one is reset. GUI thread only.

#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/localization/locale_formats.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QAbstractListModel>
#include <QList>

namespace pelvane::ui::details {

// One row as the delegate reads it.
struct QueueRow {
    QString key;   // the item's name: what keeps a row across records
    QString name;
    QString icon;
    bool isDirectory = false;
    int form = 0;  // TransferDetailItemStatus: waiting, transferring, completed
    int accent = 0;         // Tone of the transferring form
    qreal progress = 0;     // 0..1
    QString percent;        // "42%"
    QString sizeText;       // waiting and completed: the size (and the average rate)
    QString pill;           // waiting and completed: the status pill's text ...
    QString pillIcon;       // ... and its icon
    QString figures;        // transferring: done / total (and the folder's file count)
    QString rateText;       // transferring: rate and time left, or empty
    bool hasChild = false;
    QString childBefore, childName, childAfter;  // the active file's line, split around the name
    bool childMarked = false;                    // false: childBefore holds the whole line
    QString childFigures;
    bool operator==(const QueueRow&) const = default;
};

// The row of `item` for a task in `status` and `direction`. Rows of an ended transfer show no
// live progress: every item of a completed transfer is done; an item that a cancelled or failed
// transfer left waiting is marked with the transfer's status, and a folder it left unfinished
// no longer names a file being written or sent.
QueueRow queueRow(const l10n::AppLocalizations& l10n, const localization::LocaleFormats& formats,
                  const models::TransferDetailItem& item, models::TransferTaskStatus status,
                  models::TransferDirection direction);

class DetailQueueModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1, IconRole, DirectoryRole, FormRole, AccentRole, ProgressRole, PercentRole,
        SizeTextRole, FiguresRole, RateTextRole, HasChildRole, ChildBeforeRole, ChildNameRole, ChildAfterRole,
        ChildMarkedRole, ChildFiguresRole, PillRole, PillIconRole
    };
    Q_ENUM(Role)

    explicit DetailQueueModel(QObject* parent = nullptr);

    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    const QList<QueueRow>& rows() const { return m_rows; }

    // Installs the rows of a new record (or of the same record for a new status or locale).
    void setRows(QList<QueueRow> rows);

signals:
    void countChanged();

private:
    QList<QueueRow> m_rows;
};

}  // namespace pelvane::ui::details
