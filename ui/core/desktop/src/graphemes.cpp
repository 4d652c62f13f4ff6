/*
 * Cuts and counts text by what a reader sees as characters, using ICU's root-locale break
 * iterator, and splits long text into pieces for display. If ICU gives no iterator, the code falls
 * back to rules that at least keep surrogate pairs together. Offsets and lengths are in UTF-16
 * units, as in QString.
 */
#include <pelvane/ui/desktop/graphemes.hpp>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace pelvane::ui::desktop {
namespace {

// visit receives the start and length of each cluster in text order; empty text gives no call.
template <class Visit>
void for_each_cluster(const QString& text, Visit visit) {
    if (text.isEmpty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without ICU data every code unit pair stays whole at least.
        for (qsizetype i = 0; i < text.size();) {
            const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            visit(i, n);
            i += n;
        }
        return;
    }
    // With false as first argument the string only borrows the buffer, so text must stay alive and
    // unchanged while the iterator is in use.
    const icu::UnicodeString s(false, reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) visit(start, end - start);
}

}  // namespace

QStringList graphemeClusters(const QString& text) {
    QStringList out;
    for_each_cluster(text, [&](qsizetype start, qsizetype length) { out.push_back(text.mid(start, length)); });
    return out;
}

qsizetype graphemeCount(const QString& text) {
    qsizetype n = 0;
    for_each_cluster(text, [&](qsizetype, qsizetype) { ++n; });
    return n;
}

QStringList textPieces(const QString& text, qsizetype maxUnits, int maxLines) {
    QStringList out;
    // Two units are the least that hold a surrogate pair, so each round can move forward.
    maxUnits = std::max<qsizetype>(maxUnits, 2);
    maxLines = std::max(maxLines, 1);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString s(false, reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
    if (U_FAILURE(status)) it.reset();
    if (it) it->setText(s);
    // The newline at a cut is skipped by the caller; this also drops the "\r" of a "\r\n" pair.
    const auto add = [&](qsizetype from, qsizetype to) {
        if (to > from && text.at(to - 1) == u'\r') --to;
        out.push_back(text.mid(from, to - from));
    };
    const qsizetype n = text.size();
    qsizetype pos = 0;
    while (pos < n) {
        const qsizetype end = std::min(n, pos + maxUnits);
        qsizetype lastBreak = -1, cut = -1;
        int lines = 1;
        // With two lines per piece, "a\nb\nc" is cut at index 3, the second newline, giving "a\nb"
        // and then "c".
        for (qsizetype i = pos; i < end; ++i) {
            if (text.at(i) != u'\n') continue;
            if (lines == maxLines) {
                cut = i;
                break;
            }
            ++lines;
            lastBreak = i;
        }
        if (cut < 0 && end == n) {
            add(pos, n);
            break;
        }
        // The piece is full before its line limit, so it ends at the last newline that fits.
        if (cut < 0) cut = lastBreak;
        if (cut >= 0) {
            add(pos, cut);
            pos = cut + 1;
            continue;
        }
        // One line longer than a piece: after a blank near its end, else between characters.
        for (qsizetype i = end; i > pos + maxUnits / 2; --i)
            if (text.at(i - 1).isSpace()) {
                cut = i;
                break;
            }
        // Steps back to a cluster boundary so that a combined character is not split.
        if (cut < 0 && it) cut = it->isBoundary(static_cast<int32_t>(end)) ? end : it->preceding(static_cast<int32_t>(end));
        // Reached when one cluster fills the whole piece or there is no iterator. end is below n
        // here, so reading text.at(end) is in range.
        if (cut <= pos) cut = end - (text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate() ? 1 : 0);
        add(pos, cut);
        pos = cut;
    }
    return out;
}

// Drops direction embeddings, overrides and isolates, which could reorder text around them. The
// plain marks U+200E and U+200F stay, unlike in the remark check.
QString displaySafeText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace pelvane::ui::desktop
