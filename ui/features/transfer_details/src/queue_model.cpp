/*
 * Turns transfer detail items into rows of ready-made text and keeps a list model in step with a
 * sliding window of such rows. queueRow() fills one row from an item and its task's status.
 * setRows() takes the complete new list, asks overlap() how it lines up with the current one by
 * key, and applies the difference as removals, insertions and one data change, so that views can
 * keep the rows that stay. A reset is used only when two filled lists cannot be lined up.
 */
#include <pelvane/ui/details/figures.hpp>
#include <pelvane/ui/details/queue_model.hpp>

#include <pelvane/app/presentation.hpp>

#include <cmath>

namespace pelvane::ui::details {

namespace {

using app::qstr;
using models::TransferDetailItemStatus;
using models::TransferTaskStatus;

// Where `later` continues `earlier` after a slide of the window: `shift` rows dropped at the
// front of `earlier` (or, negative, added before it), the rest in the same order.
struct Overlap {
    // From [A, B, C] to [B, C, D] the shift is 1 and the length 2; from [B, C] to [A, B] the shift
    // is -1 and the length 1.
    qsizetype shift = 0;
    qsizetype length = 0;
};

// Rows are compared by key alone, so changed figures do not break a match. An empty list on either
// side gives nullopt, which setRows() handles separately.
std::optional<Overlap> overlap(const QList<QueueRow>& earlier, const QList<QueueRow>& later) {
    if (earlier.isEmpty() || later.isEmpty()) return std::nullopt;
    auto matches = [&](qsizetype shift) -> qsizetype {
        // earlier[shift + i] == later[i] for the overlapping i
        const qsizetype from = std::max<qsizetype>(0, -shift);
        // With three rows on both sides, shift 1 compares later rows 0 and 1, and shift -1
        // compares later rows 1 and 2. One differing key rejects the whole shift.
        const qsizetype to = std::min(later.size(), earlier.size() - shift);
        if (to <= from) return 0;
        for (qsizetype i = from; i < to; ++i)
            if (earlier[shift + i].key != later[i].key) return 0;
        return to - from;
    };
    // Shift 0 goes first because it covers an unchanged window and one that only grew or shrank at
    // its end: [A, B] to [A, B, C] gives length 2.
    if (qsizetype n = matches(0)) return Overlap{0, n};
    // The window moved forward: the new first row is further down the old list.
    for (qsizetype s = 1; s < earlier.size(); ++s)
        if (earlier[s].key == later.front().key)
            if (qsizetype n = matches(s)) return Overlap{s, n};
    // ... or back: the old first row is further down the new list.
    for (qsizetype s = 1; s < later.size(); ++s)
        if (later[s].key == earlier.front().key)
            if (qsizetype n = matches(-s)) return Overlap{-s, n};
    // Same length, a name changed in place (a received file stored under another name).
    if (earlier.size() == later.size()) return Overlap{0, earlier.size()};
    // Reached only when the lengths differ and no shift fits; the caller then resets the model.
    return std::nullopt;
}

}  // namespace

// Fills just the fields that the shown status needs and leaves the others at their QueueRow
// defaults. The task's status can override the item's own, so both are needed.
QueueRow queueRow(const l10n::AppLocalizations& l10n, const localization::LocaleFormats& formats,
                  const models::TransferDetailItem& item, TransferTaskStatus status, models::TransferDirection direction) {
    QueueRow r;
    r.key = item.name;
    r.name = item.name;
    r.icon = app::detailItemIcon(item.name, item.isDirectory);
    r.isDirectory = item.isDirectory;
    const bool ended = isFinished(status);
    // A completed transfer has every item done, whatever record came last.
    const TransferDetailItemStatus shown =
        status == TransferTaskStatus::completed ? TransferDetailItemStatus::completed : item.status;
    // The view receives the enum's numeric value through FormRole, so renumbering the enum changes
    // what the delegates see.
    r.form = static_cast<int>(shown);
    switch (shown) {
    case TransferDetailItemStatus::waiting:
        r.sizeText = app::transferBytes(formats, item.totalBytes);
        if (ended) {
            // The cast goes by number, so both status enums must give the same values to the same
            // states. An item still waiting when its task ended shows the task's outcome instead
            // of a waiting label.
            r.pill = app::taskStatusLabel(l10n, static_cast<app::TaskStatus>(static_cast<int>(status)));
            r.pillIcon = QStringLiteral("close");
        } else {
            r.pill = qstr(l10n.transferDetailsItemWaiting());
            r.pillIcon = QStringLiteral("hourglass");
        }
        break;
    case TransferDetailItemStatus::completed:
        r.pill = qstr(l10n.taskCompleted());
        r.pillIcon = QStringLiteral("check");
        r.sizeText = app::transferBytes(formats, item.totalBytes);
        // Only a completed item's rate is its average; a stale record's is a live one.
        if (item.status == TransferDetailItemStatus::completed && item.bytesPerSecond > 0)
            r.sizeText += QStringLiteral(" · ") +
                          qstr(l10n.transferDetailsItemAvgRate(app::transferRate(formats, item.bytesPerSecond).toStdString()));
        break;
    case TransferDetailItemStatus::transferring: {
        r.accent = static_cast<int>(status == TransferTaskStatus::failed ? Tone::error
                                    : status == TransferTaskStatus::paused || status == TransferTaskStatus::retrying
                                        ? Tone::warning
                                        : Tone::brand);
        // Unknown progress counts as 0. The bar keeps the exact fraction while the text is
        // rounded: 0.456 shows as 46%.
        r.progress = item.progress().value_or(0.0);
        r.percent = QString::number(std::llround(r.progress * 100)) + QStringLiteral("%");
        r.figures = app::transferBytes(formats, item.transferredBytes) + QStringLiteral(" / ") +
                    app::transferBytes(formats, item.totalBytes);
        if (item.isDirectory) r.figures += QLatin1Char(' ') + qstr(l10n.transferDetailsDirFileCount(item.totalFiles));
        // The rate is shown only while the task itself is transferring, since an item of a paused
        // or failed task may still carry its last rate.
        if (status == TransferTaskStatus::transferring && item.bytesPerSecond > 0) {
            r.rateText = app::transferRate(formats, item.bytesPerSecond);
            // With nothing left, or a count past the total, the rate stands alone without a
            // remaining time.
            const qint64 left = item.totalBytes - item.transferredBytes;
            if (left > 0)
                r.rateText += QStringLiteral(" · ") + app::friendlyDuration(l10n, remainingMs(left, item.bytesPerSecond));
        }
        if (item.isDirectory && item.activeChild && !ended) {
            const auto& child = *item.activeChild;
            r.hasChild = true;
            const bool send = direction == models::TransferDirection::send;
            // The sentence is built twice, once with a NUL where the name goes and once with the
            // real name. A file name cannot contain NUL, so it marks the place wherever a
            // translation puts it. If the line comes back unmarked, the whole plain text goes into
            // childBefore and childName stays empty.
            const std::string nul(1, '\0');
            const std::string name = child.name.toStdString();
            const MarkedText line = splitMarked(
                qstr(send ? l10n.transferDetailsSendingChild(nul) : l10n.transferDetailsWritingChild(nul)), child.name,
                qstr(send ? l10n.transferDetailsSendingChild(name) : l10n.transferDetailsWritingChild(name)));
            r.childMarked = line.marked;
            r.childBefore = line.marked ? line.before : line.plain;
            r.childName = line.marked ? line.name : QString();
            r.childAfter = line.after;
            r.childFigures = app::transferBytes(formats, child.transferredBytes) + QStringLiteral(" / ") +
                             app::transferBytes(formats, child.totalBytes);
        }
        break;
    }
    }
    return r;
}

DetailQueueModel::DetailQueueModel(QObject* parent) : QAbstractListModel(parent) {}

// A valid parent is a row, and rows of a flat list have no children.
int DetailQueueModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

// These are the names QML delegates bind to. A new role needs an entry here and a case in data(),
// which otherwise answers with an invalid QVariant.
QHash<int, QByteArray> DetailQueueModel::roleNames() const {
    return {{NameRole, "name"},         {IconRole, "icon"},           {DirectoryRole, "isDirectory"},
            {FormRole, "form"},         {AccentRole, "accent"},       {ProgressRole, "progress"},
            {PercentRole, "percent"},   {SizeTextRole, "sizeText"},   {FiguresRole, "figures"},
            {RateTextRole, "rateText"}, {HasChildRole, "hasChild"},   {ChildBeforeRole, "childBefore"},
            {ChildNameRole, "childName"}, {ChildAfterRole, "childAfter"}, {ChildMarkedRole, "childMarked"},
            {ChildFiguresRole, "childFigures"}, {PillRole, "pill"},       {PillIconRole, "pillIcon"}};
}

QVariant DetailQueueModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) return {};
    const QueueRow& r = m_rows[index.row()];
    switch (role) {
    case NameRole: return r.name;
    case IconRole: return r.icon;
    case DirectoryRole: return r.isDirectory;
    case FormRole: return r.form;
    case AccentRole: return r.accent;
    case ProgressRole: return r.progress;
    case PercentRole: return r.percent;
    case SizeTextRole: return r.sizeText;
    case FiguresRole: return r.figures;
    case RateTextRole: return r.rateText;
    case HasChildRole: return r.hasChild;
    case ChildBeforeRole: return r.childBefore;
    case ChildNameRole: return r.childName;
    case ChildAfterRole: return r.childAfter;
    case ChildMarkedRole: return r.childMarked;
    case ChildFiguresRole: return r.childFigures;
    case PillRole: return r.pill;
    case PillIconRole: return r.pillIcon;
    default: return {};
    }
}

// Works from front to back, and each step's indexes refer to m_rows as the steps before it left
// it, so the order must stay. Each structural change to m_rows sits between its begin and end
// calls, as QAbstractItemModel requires.
void DetailQueueModel::setRows(QList<QueueRow> rows) {
    const qsizetype old_size = m_rows.size();
    const auto common = overlap(m_rows, rows);
    if (!common) {
        if (m_rows.isEmpty() && rows.isEmpty()) return;
        if (m_rows.isEmpty()) {
            beginInsertRows({}, 0, int(rows.size()) - 1);
            m_rows = std::move(rows);
            endInsertRows();
        } else if (rows.isEmpty()) {
            beginRemoveRows({}, 0, int(m_rows.size()) - 1);
            m_rows.clear();
            endRemoveRows();
        } else {
            // Both lists hold rows but do not line up, so views have to rebuild their delegates.
            beginResetModel();
            m_rows = std::move(rows);
            endResetModel();
        }
        if (old_size != m_rows.size()) emit countChanged();
        return;
    }
    const qsizetype shift = common->shift;
    const qsizetype length = common->length;
    // Rows before the overlap: drop the old ones, insert the new ones.
    const qsizetype old_front = std::max<qsizetype>(0, shift);
    // At most one of the two front counts is above zero. For [A, B, C] to [B, C, D] the shift is
    // 1: A is removed, B and C are kept and D is appended at the end.
    const qsizetype new_front = std::max<qsizetype>(0, -shift);
    if (old_front > 0) {
        beginRemoveRows({}, 0, int(old_front) - 1);
        m_rows.remove(0, old_front);
        endRemoveRows();
    }
    if (new_front > 0) {
        beginInsertRows({}, 0, int(new_front) - 1);
        m_rows = rows.mid(0, new_front) + m_rows;
        endInsertRows();
    }
    // m_rows[new_front .. new_front + length) now lines up with rows[new_front ..].
    const qsizetype old_back = m_rows.size() - (new_front + length);
    // Drops old rows past the overlap: from [A, B, C] to [A] the length is 1 and rows 1 and 2 go.
    if (old_back > 0) {
        beginRemoveRows({}, int(new_front + length), int(m_rows.size()) - 1);
        m_rows.resize(new_front + length);
        endRemoveRows();
    }
    // One signal spans the first to the last changed row, including unchanged rows between them:
    // changes in rows 1 and 4 announce 1 to 4. It names no roles, which means that all may have
    // changed.
    int first_changed = -1, last_changed = -1;
    for (qsizetype i = new_front; i < new_front + length; ++i) {
        if (m_rows[i] == rows[i]) continue;
        m_rows[i] = rows[i];
        if (first_changed < 0) first_changed = int(i);
        last_changed = int(i);
    }
    if (first_changed >= 0) emit dataChanged(index(first_changed), index(last_changed));
    // By now m_rows ends exactly where the overlap ends, so the remaining new rows go in at its
    // end.
    const qsizetype new_back = rows.size() - (new_front + length);
    if (new_back > 0) {
        beginInsertRows({}, int(m_rows.size()), int(rows.size()) - 1);
        m_rows.append(rows.mid(new_front + length));
        endInsertRows();
    }
    // Sent last, when the rows are complete. A slide that drops one row and adds one leaves the
    // count alone and emits nothing.
    if (old_size != m_rows.size()) emit countChanged();
}

}  // namespace pelvane::ui::details
