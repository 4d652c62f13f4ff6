#pragma once
// User-perceived characters (extended grapheme clusters, ICU).

#include <QString>
#include <QStringList>

namespace pelvane::ui::desktop {

QStringList graphemeClusters(const QString& text);
qsizetype graphemeCount(const QString& text);

// A long text cut into pieces to be laid out one at a time: each at most `maxUnits` UTF-16 code
// units and `maxLines` lines. A piece ends at a line break where it can (the break, with a
// carriage return before it, belongs to no piece), else after the last blank of a long line's
// second half, else between two characters; a single character longer than `maxUnits` is
// cut between code points. In order, and joined with the breaks they end at, the text again.
QStringList textPieces(const QString& text, qsizetype maxUnits, int maxLines);

// Drops the bidirectional embedding, override and isolate controls (U+202A-U+202E,
// U+2066-U+2069) from a peer-supplied text before it is shown, so a name cannot reorder
// what follows it (a file name posing as another extension).
QString displaySafeText(const QString& text);

}  // namespace pelvane::ui::desktop
