#pragma once
// What the transfer details page shows, worked out from the transfer and its detail record:
// the layout choice, the header row, the progress and failure cards, the queue header and the
// completion sheet. Pure functions of their arguments and of one locale's catalogue and number
// formats; the QML views only place the results.

#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/localization/locale_formats.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace pelvane::ui::details {
Q_NAMESPACE

using l10n::AppLocalizations;
using localization::LocaleFormats;
using models::SymlinkSummary;
using models::TransferDetailItem;
using models::TransferDetailSnapshot;
using models::TransferDirection;
using models::TransferTask;
using models::TransferTaskStatus;

// Colour roles the views turn into palette colours.
enum class Tone { brand, success, warning, error, textSecondary, textMuted, subtle };
Q_ENUM_NS(Tone)

// The details page's bottom bar: what a button runs and how it is drawn.
enum class BarAction {
    resume, pause, minimize, cancelTask, reveal, done, backHome, retry, compressAndSend, skipLinksAndSend, cancel,
    viewDiagnostics
};
Q_ENUM_NS(BarAction)
enum class ButtonForm { filled, outlined, text };
Q_ENUM_NS(ButtonForm)

inline constexpr qreal kWideLayoutMinWidth = 840;
inline constexpr qreal kNarrowColumnMaxWidth = 680;

// floor(bytes * 1000 / rate) without overflowing for sizes near the 64-bit limit; rate > 0.
qint64 remainingMs(qint64 bytes, qint64 rate);
bool isFinished(TransferTaskStatus status);
// Status accent of the page: success, error, secondary text, warning, brand.
Tone accentTone(TransferTaskStatus status);

bool sameSymlinkSummary(const std::optional<SymlinkSummary>& a, const std::optional<SymlinkSummary>& b);
// Whether the two agree in the ten fields the page shows: status, transferred, verified and
// total bytes, live rate, elapsed time, average rate, skipped count, failure code and link summary.
bool sameShownFields(const TransferTask& a, const TransferTask& b);

// The detail record's item count when it is at least 1, else the task's file count.
qint64 layoutItemCount(const TransferTask& task, const std::optional<TransferDetailSnapshot>& detail);
// Two panes from 840 wide up, for more than two items.
bool useWideLayout(qreal width, qint64 itemCount);

// A message formatted with a NUL in place of a name and split there; without the NUL the
// message formatted with the real name, shown plainly.
struct MarkedText {
    Q_GADGET
    Q_PROPERTY(bool marked MEMBER marked)
    Q_PROPERTY(QString before MEMBER before)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString after MEMBER after)
    Q_PROPERTY(QString plain MEMBER plain)
public:
    bool marked = false;
    QString before, name, after;
    QString plain;
    bool operator==(const MarkedText&) const = default;
};
MarkedText splitMarked(const QString& withMarker, const QString& name, const QString& withName);

struct HeaderFigures {
    Q_GADGET
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(pelvane::ui::details::Tone tone MEMBER tone)
    Q_PROPERTY(qreal tintAlpha MEMBER tintAlpha)
    Q_PROPERTY(bool subtleBadge MEMBER subtleBadge)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(bool titleInTone MEMBER titleInTone)
    Q_PROPERTY(bool showDot MEMBER showDot)
    Q_PROPERTY(bool dotSuccess MEMBER dotSuccess)
    Q_PROPERTY(QString pill MEMBER pill)
public:
    QString icon;
    Tone tone = Tone::brand;   // icon and pill colour
    qreal tintAlpha = 0.10;    // badge and pill background: the tone at this opacity
    bool subtleBadge = false;  // ... or the subtle fill instead
    QString title;
    bool titleInTone = false;  // the title in the tone (a plain failure) instead of primary text
    bool showDot = false;
    bool dotSuccess = false;   // the dot in success (transferring), else in the tone
    QString pill;              // empty: no pill
    bool operator==(const HeaderFigures&) const = default;
};
HeaderFigures headerFigures(const AppLocalizations& l10n, const TransferTask& task,
                            const std::optional<TransferDetailSnapshot>& detail);

struct ProgressFigures {
    Q_GADGET
    Q_PROPERTY(bool determinate MEMBER determinate)
    Q_PROPERTY(qreal progress MEMBER progress)
    Q_PROPERTY(QString ringLabel MEMBER ringLabel)
    Q_PROPERTY(QString rateLabel MEMBER rateLabel)
    Q_PROPERTY(bool hasRate MEMBER hasRate)
    Q_PROPERTY(QString rateNumber MEMBER rateNumber)
    Q_PROPERTY(QString rateUnit MEMBER rateUnit)
    Q_PROPERTY(bool showSparkline MEMBER showSparkline)
    Q_PROPERTY(QString peakText MEMBER peakText)
    Q_PROPERTY(QString sizeLabel MEMBER sizeLabel)
    Q_PROPERTY(QString sizeFigure MEMBER sizeFigure)
    Q_PROPERTY(QString timeLabel MEMBER timeLabel)
    Q_PROPERTY(QString timeFigure MEMBER timeFigure)
    Q_PROPERTY(bool timeInAccent MEMBER timeInAccent)
    Q_PROPERTY(pelvane::ui::details::Tone accent MEMBER accent)
public:
    bool determinate = false;  // false: no progress value, an indeterminate bar
    qreal progress = 0;        // 0..1; what the ring draws
    QString ringLabel;
    QString rateLabel;
    bool hasRate = false;  // false: "--" in the secondary text colour
    QString rateNumber, rateUnit;
    bool showSparkline = false;
    QString peakText;
    QString sizeLabel, sizeFigure;
    QString timeLabel, timeFigure;
    bool timeInAccent = false;
    Tone accent = Tone::brand;
    bool operator==(const ProgressFigures&) const = default;
};
// `peak`: the largest of the page's peak, the detail record's and the task's live rate.
ProgressFigures progressFigures(const AppLocalizations& l10n, const LocaleFormats& formats, const TransferTask& task,
                                qint64 peak);
qint64 cardPeakRate(qint64 pagePeak, const std::optional<TransferDetailSnapshot>& detail, const TransferTask& task);

struct FailureFigures {
    Q_GADGET
    Q_PROPERTY(bool warning MEMBER warning)
    Q_PROPERTY(QString failureText MEMBER failureText)
    Q_PROPERTY(QString symlinkText MEMBER symlinkText)
    Q_PROPERTY(QString verifiedText MEMBER verifiedText)
    Q_PROPERTY(QString hint MEMBER hint)
    Q_PROPERTY(bool showDiagnostics MEMBER showDiagnostics)
public:
    bool warning = false;  // a send that stopped on links: warning colours and icon
    QString failureText;
    QString symlinkText;   // empty: none
    QString verifiedText;  // empty: none
    QString hint;          // empty: none
    bool showDiagnostics = false;
    bool operator==(const FailureFigures&) const = default;
};
FailureFigures failureFigures(const AppLocalizations& l10n, const LocaleFormats& formats, const TransferTask& task,
                              const std::optional<TransferDetailSnapshot>& detail);
// Up to three lines: the packages, the loose links, the count of links not named.
QString symlinkSummaryText(const AppLocalizations& l10n, const SymlinkSummary& summary);

enum class QueueBody { list, resumePlaceholder, preparingPlaceholder, nothing };
Q_ENUM_NS(QueueBody)

struct QueueHeaderFigures {
    Q_GADGET
    Q_PROPERTY(QString pill MEMBER pill)
    Q_PROPERTY(QString summary MEMBER summary)
    Q_PROPERTY(pelvane::ui::details::QueueBody body MEMBER body)
    Q_PROPERTY(QString placeholder MEMBER placeholder)
    Q_PROPERTY(QString omittedNote MEMBER omittedNote)
public:
    QString pill;     // empty: no pill and no summary
    QString summary;
    QueueBody body = QueueBody::nothing;
    QString placeholder;  // the placeholder card's text
    QString omittedNote;  // empty: no note after the list
    bool operator==(const QueueHeaderFigures&) const = default;
};
QueueHeaderFigures queueFigures(const AppLocalizations& l10n, const TransferTask& task,
                                const std::optional<TransferDetailSnapshot>& detail);

struct PreviewRow {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString suffix MEMBER suffix)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(QString size MEMBER size)
public:
    QString name;
    QString suffix;  // " (folder)" for a folder
    QString icon;
    QString size;
    bool operator==(const PreviewRow&) const = default;
};

struct SheetFigures {
    Q_GADGET
    Q_PROPERTY(QString transferId MEMBER transferId)
    Q_PROPERTY(pelvane::ui::details::MarkedText subtitle MEMBER subtitle)
    Q_PROPERTY(QString sizeNumber MEMBER sizeNumber)
    Q_PROPERTY(QString sizeUnit MEMBER sizeUnit)
    Q_PROPERTY(QString itemsText MEMBER itemsText)
    Q_PROPERTY(QString timeText MEMBER timeText)
    Q_PROPERTY(QString rateText MEMBER rateText)
    Q_PROPERTY(QVariantList preview READ previewList)
    Q_PROPERTY(bool showViewAll MEMBER showViewAll)
    Q_PROPERTY(QString viewAllText MEMBER viewAllText)
    Q_PROPERTY(bool offerReveal MEMBER offerReveal)
public:
    QString transferId;
    qint64 itemCount = 1;
    qint64 fileCount = 1;
    MarkedText subtitle;
    QString sizeNumber, sizeUnit;
    QString itemsText;
    QString timeText;
    QString rateText;  // empty: none
    QList<PreviewRow> preview;
    bool showViewAll = false;
    QString viewAllText;
    bool offerReveal = false;
    QVariantList previewList() const;
    bool operator==(const SheetFigures&) const = default;
};
// `peak`: the larger of the page's peak and the detail record's; `peerName` already resolved.
SheetFigures sheetFigures(const AppLocalizations& l10n, const LocaleFormats& formats, const TransferTask& task,
                          const std::optional<TransferDetailSnapshot>& detail, qint64 peak, bool dialog,
                          const QString& peerName);

}  // namespace pelvane::ui::details

Q_DECLARE_METATYPE(pelvane::ui::details::MarkedText)
Q_DECLARE_METATYPE(pelvane::ui::details::HeaderFigures)
Q_DECLARE_METATYPE(pelvane::ui::details::ProgressFigures)
Q_DECLARE_METATYPE(pelvane::ui::details::FailureFigures)
Q_DECLARE_METATYPE(pelvane::ui::details::QueueHeaderFigures)
Q_DECLARE_METATYPE(pelvane::ui::details::PreviewRow)
Q_DECLARE_METATYPE(pelvane::ui::details::SheetFigures)
