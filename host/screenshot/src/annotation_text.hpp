#pragma once
// Line layout of annotation text, shared by measuring, drawing and the inline editor: each
// paragraph wraps at word boundaries (anywhere when a word is too long), lines carry their
// font leading, as the plain-text editor lays them out.

#include <pelvane/host/screenshot/annotation_model.hpp>

#include <QFont>
#include <QSizeF>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <vector>

class QPainter;

namespace pelvane::host::screenshot::detail {

struct AnnotationTextLayout {
    std::vector<std::unique_ptr<QTextLayout>> paragraphs;
    QSizeF size;  // widest line's natural width, total height

    void draw(QPainter& painter, QPointF origin) const;
};

AnnotationTextLayout layoutAnnotationText(const QString& text, const QFont& font, qreal wrapWidth);

// True when nothing is left after dropping line breaks at both ends (blanks count as text).
bool isOnlyLineBreaks(const QString& text);

// Draws a text item with its shadow; text made only of line breaks draws nothing.
void drawText(const TextAnnotation& text, QPainter& painter);

// Blurs the alpha of a premultiplied image in place (a Gaussian of the given sigma in pixels).
void blurAlpha(QImage& image, qreal sigma);

}  // namespace pelvane::host::screenshot::detail
