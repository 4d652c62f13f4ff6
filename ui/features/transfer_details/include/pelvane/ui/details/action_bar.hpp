#pragma once
// The buttons of the details page's bottom bar for a transfer's status and direction, in
// reading order, each with its key, form, text, icon, what it runs and whether the controller's
// busy flag disables it.

#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantList>

namespace pelvane::ui::details {
Q_NAMESPACE

enum class BarAction {
    resume, pause, minimize, cancelTask, reveal, done, backHome, retry, compressAndSend, skipLinksAndSend, cancel,
    viewDiagnostics
};
Q_ENUM_NS(BarAction)

enum class ButtonForm { filled, outlined, text };
Q_ENUM_NS(ButtonForm)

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

QVariantList toVariant(const BarRows& rows);

}  // namespace pelvane::ui::details

Q_DECLARE_METATYPE(pelvane::ui::details::BarButton)
