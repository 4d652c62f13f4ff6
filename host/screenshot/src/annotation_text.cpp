/*
 * Lays out annotation text into wrapped lines and paints it over a soft shadow. Measuring and
 * drawing share one layout function, so both break lines by the same rules. Drawing lays out the
 * text, renders it in black into an off-screen image, blurs that image's alpha, tints it, paints
 * it and then paints the real text on top. The layout works in logical units, while the shadow
 * image and the blur work in pixels scaled from them.
 */
#include "annotation_text.hpp"

#include <pelvane/host/screenshot/annotation_renderer.hpp>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace detail {

AnnotationTextLayout layoutAnnotationText(const QString& text, const QFont& font, qreal wrapWidth) {
    AnnotationTextLayout result;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    qreal y = 0;
    qreal width = 0;
    // Empty parts are kept, so "a\n\nb" gives three paragraphs and the blank one still gets its
    // own layout.
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (const QString& paragraph : paragraphs) {
        auto layout = std::make_unique<QTextLayout>(paragraph, font);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(wrapWidth);
            line.setPosition(QPointF(0, y));
            // y runs on across paragraphs, so each line already holds its offset within the whole
            // text and draw can pass one origin to every layout.
            y += line.height();
            // A line's height leaves out negative leading, so it is applied here; ceil rounds
            // toward zero, so a leading of -1.5 pulls the next line up by 1.
            if (line.leading() < 0)
                y += std::ceil(line.leading());
            width = std::max(width, line.naturalTextWidth());
        }
        layout->endLayout();
        result.paragraphs.push_back(std::move(layout));
    }
    result.size = QSizeF(width, y);
    return result;
}

void AnnotationTextLayout::draw(QPainter& painter, QPointF origin) const {
    for (const auto& layout : paragraphs)
        layout->draw(&painter, origin);
}

bool isOnlyLineBreaks(const QString& text) {
    for (QChar c : text) {
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x2028) && c != QChar(0x2029))
            return false;
    }
    return true;
}

void blurAlpha(QImage& image, qreal sigma) {
    if (sigma <= 0.1 || image.isNull())
        return;
    // Three sigmas on each side hold nearly all of the Gaussian: a sigma of 1.2 gives radius 4 and
    // 9 weights.
    const int radius = std::max(1, static_cast<int>(std::ceil(sigma * 3)));
    std::vector<float> kernel(2 * radius + 1);
    float sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        kernel[i + radius] = std::exp(-(i * i) / (2 * static_cast<float>(sigma * sigma)));
        sum += kernel[i + radius];
    }
    // Weights that sum to 1 keep the alpha level of large even areas unchanged.
    for (float& k : kernel)
        k /= sum;

    const int w = image.width();
    const int h = image.height();
    std::vector<float> alpha(static_cast<size_t>(w) * h);
    std::vector<float> pass(alpha.size());
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[static_cast<size_t>(y) * w + x] = qAlpha(row[x]);
    }
    // The Gaussian splits into a row pass and a column pass, which costs two short sums per pixel
    // instead of a full square of weights. Samples outside the image count as transparent, so
    // alpha fades at the borders.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int xx = x + k;
                if (xx >= 0 && xx < w)
                    v += kernel[k + radius] * alpha[static_cast<size_t>(y) * w + xx];
            }
            pass[static_cast<size_t>(y) * w + x] = v;
        }
    }
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int yy = y + k;
                if (yy >= 0 && yy < h)
                    v += kernel[k + radius] * pass[static_cast<size_t>(yy) * w + x];
            }
            const int a = std::clamp(static_cast<int>(std::lround(v)), 0, 255);
            // Colour is dropped: black stays valid premultiplied data at any alpha.
            row[x] = qRgba(0, 0, 0, a);
        }
    }
}

}  // namespace detail

AnnotationTextAttributes AnnotationRenderer::textAttributes(const QColor& color, qreal fontSize) {
    AnnotationTextAttributes attributes;
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(fontSize))));
    font.setWeight(QFont::DemiBold);
    attributes.font = font;
    attributes.color = color;
    attributes.shadowColor = QColor::fromRgbF(0, 0, 0, 0.35f);
    attributes.shadowBlur = 2;
    attributes.shadowOffset = QPointF(0, 1);
    return attributes;
}

QSizeF AnnotationRenderer::measureText(const QString& text, const QFont& font, qreal wrapWidth) {
    return detail::layoutAnnotationText(text, font, wrapWidth).size;
}

namespace detail {

// The shadow is rendered at the target's pixel density, blurred, tinted and drawn under the text.
void drawTextShadow(QPainter& painter, const AnnotationTextLayout& layout, const QRectF& rect,
                    const AnnotationTextAttributes& attributes) {
    const QTransform t = painter.combinedTransform();
    const qreal deviceScale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The lengths of the two transformed unit axes give the zoom even under rotation, and the
    // larger is used when they differ. The clamp limits the image size at extreme zooms.
    const qreal scale = std::clamp(std::max(std::hypot(t.m11(), t.m12()), std::hypot(t.m21(), t.m22())) * deviceScale,
                                   0.25, 8.0);
    // The blur reaches about 1.5 times shadowBlur in logical units, so for a blur of 2 a margin of
    // 6 holds its reach of 3 without cutting the shadow off.
    const qreal margin = attributes.shadowBlur * 2 + 2;
    const QRectF area = rect.adjusted(-margin, -margin, margin, margin);
    const QSize pixels(static_cast<int>(std::ceil(area.width() * scale)), static_cast<int>(std::ceil(area.height() * scale)));
    // The product is taken in 64 bits so that large sides do not overflow an int. Skipping an
    // empty or oversized image drops just the shadow, since the caller still draws the text.
    if (pixels.isEmpty() || qint64(pixels.width()) * pixels.height() > 64LL * 1024 * 1024)
        return;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(scale, scale);
        p.translate(-area.topLeft());
        p.setPen(Qt::black);
        layout.draw(p, rect.topLeft());
    }
    blurAlpha(image, attributes.shadowBlur * scale / 2);
    {
        QPainter p(&image);
        // SourceIn takes the fill colour and multiplies it by the alpha already there, which turns
        // the blurred mask into a shadow of that colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), attributes.shadowColor);
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(area.translated(attributes.shadowOffset), image);
    painter.restore();
}

void drawText(const TextAnnotation& text, QPainter& painter) {
    if (isOnlyLineBreaks(text.content))
        return;
    const AnnotationTextAttributes attributes = AnnotationRenderer::textAttributes(text.color, text.fontSize);
    // Wrapping never goes narrower than 24, however small maxWidth is.
    const AnnotationTextLayout layout = layoutAnnotationText(text.content, attributes.font, std::max<qreal>(24, text.maxWidth));
    const QRectF rect(text.origin, QSizeF(std::max<qreal>(1, std::ceil(layout.size.width())),
                                          std::max<qreal>(1, std::ceil(layout.size.height()))));
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawTextShadow(painter, layout, rect, attributes);
    painter.setPen(attributes.color);
    layout.draw(painter, rect.topLeft());
    painter.restore();
}

}  // namespace detail

}  // namespace pelvane::host::screenshot
