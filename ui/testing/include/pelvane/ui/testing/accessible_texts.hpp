#pragma once
// What assistive technology reaches of a window against what the window shows: the texts of the
// visible text items under an item, and the names, descriptions, values and texts of the
// window's accessible objects that have a role.

#include <QAccessible>
#include <QList>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QStringList>
#include <QTextDocumentFragment>

#include <functional>

namespace pelvane::ui::testing {

struct ShownText {
    QString text;
    QString item;  // class and object name, for a failure message
};

// The texts that visible Text, TextEdit and TextInput items under `root` show, without markup and
// zero-width spaces; empty and blank ones are left out.
inline QList<ShownText> shownTexts(QQuickItem* root) {
    QList<ShownText> out;
    std::function<void(QQuickItem*, qreal)> walk = [&](QQuickItem* item, qreal opacity) {
        opacity *= item->opacity();
        if (!item->isVisible() || opacity <= 0) return;
        if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) {
            QString text = item->property("text").toString();
            const int format = item->property("textFormat").toInt();  // 0: plain text
            if (format != 0 && text.contains(u'<')) text = QTextDocumentFragment::fromHtml(text).toPlainText();
            text.remove(QChar(0x200B));
            text = text.trimmed();
            if (!text.isEmpty() && item->width() > 0 && item->height() > 0)
                out.push_back({text, QString::fromLatin1(item->metaObject()->className()) + " " + item->objectName()});
        }
        for (QQuickItem* child : item->childItems()) walk(child, opacity);
    };
    walk(root, 1.0);
    return out;
}

// Names, descriptions, values and texts of the accessible objects of `window` that have a role.
inline QStringList accessibleTexts(QQuickWindow* window) {
    QStringList out;
    QSet<QAccessibleInterface*> seen;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* a, int depth) {
        if (!a || !a->isValid() || depth > 80 || seen.contains(a)) return;
        seen.insert(a);
        if (a->role() != QAccessible::NoRole && a->role() != QAccessible::Client) {
            for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
                if (const QString s = a->text(t); !s.isEmpty()) out << s;
            if (QAccessibleTextInterface* text = a->textInterface())
                if (const QString s = text->text(0, text->characterCount()); !s.isEmpty()) out << s;
        }
        for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window), 0);
    return out;
}

// Whether one of `reachable` holds `shown`; a text shortened with "…" is held when each of
// its pieces is.
inline bool reaches(const QStringList& reachable, const QString& shown) {
    const auto holds = [&](const QString& piece) {
        for (const QString& r : reachable)
            if (QString(r).remove(QChar(0x200B)).contains(piece)) return true;
        return false;
    };
    if (holds(shown)) return true;
    if (!shown.contains(u'…')) return false;
    for (const QString& piece : shown.split(u'…', Qt::SkipEmptyParts))
        if (!holds(piece.trimmed())) return false;
    return true;
}

// The shown texts under `root` that no accessible object of its window reaches.
inline QList<ShownText> unreachableTexts(QQuickItem* root) {
    const QStringList reachable = accessibleTexts(root->window());
    QList<ShownText> out;
    for (const ShownText& shown : shownTexts(root))
        if (!reaches(reachable, shown.text)) out.push_back(shown);
    return out;
}

inline QString describe(const QList<ShownText>& texts) {
    QStringList lines;
    for (const ShownText& t : texts) lines << t.item + ": " + t.text.left(120);
    return lines.join(u'\n');
}

}  // namespace pelvane::ui::testing
