/*
 * Decides which buttons a transfer's action bar offers and feeds them to the view as a flat list
 * model. actionBarRows picks the actions from the task's status and leaves a failed task to
 * buildFailedActions; both go through make, which joins a button's fixed look from a static table
 * with its localized label and the transfer's id. The rows are plain values, so a caller can
 * compare two sets before installing one. ActionBarModel::setRows then turns them into cells with
 * a row, a column and a span, and avoids a reset when only the contents of the buttons differ.
 */
#include <pelvane/ui/details/action_bar.hpp>

#include <pelvane/app/presentation.hpp>

namespace pelvane::ui::details {

namespace {

using app::qstr;
using models::TransferDirection;
using models::TransferTaskStatus;

// The part of a button that depends on its action alone. The prefix becomes a key once the
// transfer's id is appended, and busyDisables marks the buttons that go dead while the controller
// is busy.
struct ButtonShape {
    BarAction action;
    ButtonForm form;
    const char* icon;
    const char* prefix;
    bool busyDisables;
};

// The table is indexed by the action's numeric value, so its entries must stand in the order in
// which BarAction declares them. An entry added or moved on one side only would give other actions
// a neighbour's icon, key and form.
const ButtonShape& shape(BarAction action) {
    static const ButtonShape shapes[] = {
        {BarAction::resume, ButtonForm::filled, "play", "details-resume-", true},
        {BarAction::pause, ButtonForm::outlined, "pause", "details-pause-", true},
        {BarAction::minimize, ButtonForm::filled, "layers", "details-minimize-", false},
        {BarAction::cancelTask, ButtonForm::text, "close", "details-cancel-", true},
        {BarAction::reveal, ButtonForm::filled, "folder_open", "details-reveal-", false},
        {BarAction::done, ButtonForm::filled, "", "details-done-", false},
        {BarAction::backHome, ButtonForm::filled, "", "details-home-", false},
        {BarAction::retry, ButtonForm::filled, "refresh", "details-retry-", true},
        {BarAction::compressAndSend, ButtonForm::filled, "archive", "details-compress-send-", true},
        {BarAction::skipLinksAndSend, ButtonForm::outlined, "skip", "details-skip-send-", true},
        {BarAction::cancel, ButtonForm::text, "close", "details-cancel-", true},
        {BarAction::viewDiagnostics, ButtonForm::outlined, "info", "details-receive-diagnostics-", false},
    };
    return shapes[static_cast<int>(action)];
}

QString label(const l10n::AppLocalizations& l10n, BarAction action) {
    switch (action) {
    case BarAction::resume: return qstr(l10n.transferDetailsResume());
    case BarAction::pause: return qstr(l10n.transferDetailsPause());
    case BarAction::minimize: return qstr(l10n.transferDetailsMinimizeContinue());
    case BarAction::cancelTask: return qstr(l10n.transferDetailsCancelTask());
    case BarAction::reveal: return qstr(l10n.transferCompletedShowInFolder());
    case BarAction::done: return qstr(l10n.transferDetailsDone());
    case BarAction::backHome: return qstr(l10n.transferDetailsBackHome());
    case BarAction::retry: return qstr(l10n.transferDetailsRetryFromCheckpoint());
    case BarAction::compressAndSend: return qstr(l10n.sendCompressedPackages());
    case BarAction::skipLinksAndSend: return qstr(l10n.sendSkippingLinks());
    case BarAction::cancel: return qstr(l10n.transferDetailsCancelShort());
    case BarAction::viewDiagnostics: return qstr(l10n.transferDetailsViewDiagnostics());
    }
    // Only a value outside the listed actions gets here; its button would have no text.
    return {};
}

// Builds one button; a given form replaces the table's, which lets the same action be the main
// button in one bar and a secondary one in another.
BarButton make(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy, BarAction action,
               std::optional<ButtonForm> form = std::nullopt) {
    const ButtonShape& s = shape(action);
    BarButton b;
    // The id in the key makes the same action of another transfer a different button, so setRows
    // resets instead of updating in place.
    b.key = QString::fromLatin1(s.prefix) + task.transferId;
    b.action = action;
    b.form = form.value_or(s.form);
    b.icon = QString::fromLatin1(s.icon);
    b.label = label(l10n, action);
    b.busyDisables = s.busyDisables;
    // While busy, pause and cancel are disabled, but minimize stays enabled because its table
    // entry does not depend on the busy flag.
    b.enabled = !(busy && s.busyDisables);
    return b;
}

}  // namespace

QList<BarButton> buildFailedActions(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy) {
    QList<BarButton> out;
    auto add = [&](BarAction a, std::optional<ButtonForm> form = std::nullopt) { out.push_back(make(l10n, task, busy, a, form)); };
    const QString code = task.errorCode.value_or(QString());
    // A failed receive gets no retry: only the way home, plus diagnostics when the error code is
    // not a known one.
    if (task.direction == TransferDirection::receive) {
        add(BarAction::backHome);
        if (!app::isKnownFailure(code)) add(BarAction::viewDiagnostics);
        return out;
    }
    const bool peer_decision = app::isPeerDecisionFailure(code);
    // A symlink summary is looked at before the retry rules, so these choices replace the plain
    // retry. Compressing needs at least one listed package, and skipping is left out when the
    // error says that nothing would remain to send.
    if (task.symlinkSummary) {
        if (!task.symlinkSummary->packages.isEmpty()) add(BarAction::compressAndSend);
        if (code != QStringLiteral("manifest.nothing_to_send")) add(BarAction::skipLinksAndSend);
        add(BarAction::cancel);
    } else if (!peer_decision && !task.isNonRetryable()) {
        add(BarAction::retry);
        // Outlined here, though filled by default, so that retry is the only filled button of the
        // three.
        add(BarAction::backHome, ButtonForm::outlined);
        add(BarAction::cancel);
    } else {
        add(BarAction::backHome);
        if (!peer_decision) add(BarAction::cancel);
    }
    return out;
}

// The outer list holds the bar's rows, the inner ones the buttons side by side. A paused task
// gives two rows: resume and minimize, then cancelTask alone.
BarRows actionBarRows(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy, bool desktop) {
    auto b = [&](BarAction a, std::optional<ButtonForm> form = std::nullopt) { return make(l10n, task, busy, a, form); };
    switch (task.status) {
    case TransferTaskStatus::paused:
        return {{b(BarAction::resume), b(BarAction::minimize)}, {b(BarAction::cancelTask)}};
    case TransferTaskStatus::awaitingAcceptance:
    case TransferTaskStatus::preparing:
    case TransferTaskStatus::transferring:
    case TransferTaskStatus::retrying:
        return {{b(BarAction::pause), b(BarAction::minimize)}, {b(BarAction::cancelTask)}};
    case TransferTaskStatus::completed:
        if (desktop && task.direction == TransferDirection::receive && !task.isText && !task.isClipboard)
            return {{b(BarAction::reveal), b(BarAction::done, ButtonForm::outlined)}};
        return {{b(BarAction::done)}};
    case TransferTaskStatus::cancelled: return {{b(BarAction::backHome)}};
    case TransferTaskStatus::failed: {
        // Each failure action takes a row of its own, so this bar is one column wide.
        BarRows rows;
        for (const BarButton& button : buildFailedActions(l10n, task, busy)) rows.push_back({button});
        return rows;
    }
    }
    return {};
}

ActionBarModel::ActionBarModel(QObject* parent) : QAbstractListModel(parent) {}

// A flat list: an entry has no children, hence 0 for a valid parent.
int ActionBarModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_buttons.size()); }

QHash<int, QByteArray> ActionBarModel::roleNames() const {
    return {{KeyRole, "key"},     {ActionRole, "action"},   {FormRole, "form"},     {IconRole, "icon"},  {LabelRole, "label"},
            {EnabledRole, "enabled"}, {RowRole, "row"}, {ColumnRole, "column"}, {SpanRole, "span"}};
}

QVariant ActionBarModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_buttons.size()) return {};
    const Placed& p = m_buttons[index.row()];
    switch (role) {
    case KeyRole: return p.button.key;
    case ActionRole: return static_cast<int>(p.button.action);
    case FormRole: return static_cast<int>(p.button.form);
    case IconRole: return p.button.icon;
    case LabelRole: return p.button.label;
    case EnabledRole: return p.button.enabled;
    case RowRole: return p.row;
    case ColumnRole: return p.column;
    case SpanRole: return p.span;
    default: return {};
    }
}

void ActionBarModel::setRows(const BarRows& rows) {
    QList<Placed> next;
    int columns = 1;
    // The widest row sets the column count, and a button alone in its row spans them all. For
    // {{pause, minimize}, {cancelTask}} there are 2 columns, and the cells (row, column, span) are
    // (0,0,1), (0,1,1) and (1,0,2).
    for (const auto& row : rows) columns = std::max(columns, int(row.size()));
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows[r].size(); ++c)
            next.push_back({rows[r][c], r, c, rows[r].size() == 1 ? columns : 1});
    // Equal places and column count also mean equal spans, so after this test only the buttons
    // themselves can differ.
    auto same_places = [&] {
        if (next.size() != m_buttons.size() || columns != m_columns) return false;
        for (qsizetype i = 0; i < next.size(); ++i)
            if (next[i].button.key != m_buttons[i].button.key || next[i].row != m_buttons[i].row ||
                next[i].column != m_buttons[i].column)
                return false;
        return true;
    };
    // A busy flag that flips changes only enabled, so the delegates stay and just the affected
    // entries are announced. Going from pause to resume changes a key and takes the reset below.
    if (same_places()) {
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (next[i].button == m_buttons[i].button) continue;
            m_buttons[i] = next[i];
            emit dataChanged(index(int(i)), index(int(i)));
        }
        return;
    }
    // Worked out before the move, which empties next and is followed by overwriting m_columns. The
    // signal goes out after the reset, so its listeners read the new values.
    const bool count_changed = next.size() != m_buttons.size() || columns != m_columns;
    beginResetModel();
    m_buttons = std::move(next);
    m_columns = columns;
    endResetModel();
    if (count_changed) emit countChanged();
}

}  // namespace pelvane::ui::details
