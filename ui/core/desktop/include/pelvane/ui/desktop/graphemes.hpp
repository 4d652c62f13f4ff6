#pragma once
// User-perceived characters (extended grapheme clusters, ICU).

#include <QString>
#include <QStringList>

namespace pelvane::ui::desktop {

QStringList graphemeClusters(const QString& text);
qsizetype graphemeCount(const QString& text);

// Drops the bidirectional embedding, override and isolate controls (U+202A-U+202E,
// U+2066-U+2069) from a peer-supplied text before it is shown, so a name cannot reorder
// what follows it (a file name posing as another extension).
QString displaySafeText(const QString& text);

}  // namespace pelvane::ui::desktop
