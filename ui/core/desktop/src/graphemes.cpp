#include <pelvane/ui/desktop/graphemes.hpp>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace pelvane::ui::desktop {
namespace {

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
