#pragma once
// The buttons of the details page's bottom bar for a transfer's status and direction, in
// reading order, each with its key, form, text, icon, what it runs and whether the controller's
// busy flag disables it.

#include <pelvane/ui/details/figures.hpp>
#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QAbstractListModel>
#include <QList>
#include <QMetaType>
#include <QString>

namespace pelvane::ui::details {

struct BarButton {
    Q_GADGET
    Q_PROPERTY(QString key MEMBER key)
    Q_PROPERTY(pelvane::ui::details::BarAction action MEMBER action)
    Q_PROPERTY(pelvane::ui::details::ButtonForm form MEMBER form)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(bool busyDisables MEMBER busyDisables)
public:
    QString key;
    BarAction action = BarAction::done;
    ButtonForm form = ButtonForm::filled;
    QString icon;  // empty: none
    QString label;
    bool enabled = true;
    bool busyDisables = false;  // runs an engine command
    bool operator==(const BarButton&) const = default;
};

// Rows top to bottom; two buttons in a row share it, a single one spans it (a text button is
// centred).
using BarRows = QList<QList<BarButton>>;

BarRows actionBarRows(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy, bool desktop);
// The buttons of a failed transfer, one per row.
QList<BarButton> buildFailedActions(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy);

// The bar's buttons for the view: one row per button with its grid place. A new table with the
// same keys in the same order changes the rows in place (a focused button keeps its focus
// when the busy flag flips); any other table resets the model.
class ActionBarModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int columns READ columns NOTIFY countChanged)

public:
    enum Role { KeyRole = Qt::UserRole + 1, ActionRole, FormRole, IconRole, LabelRole, EnabledRole, RowRole, ColumnRole, SpanRole };
    explicit ActionBarModel(QObject* parent = nullptr);
    int count() const { return int(m_buttons.size()); }
    int columns() const { return m_columns; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setRows(const BarRows& rows);

signals:
    void countChanged();

private:
    struct Placed {
        BarButton button;
        int row = 0, column = 0, span = 1;
    };
    QList<Placed> m_buttons;
    int m_columns = 1;
};

}  // namespace pelvane::ui::details

Q_DECLARE_METATYPE(pelvane::ui::details::BarButton)
