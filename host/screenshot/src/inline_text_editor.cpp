/*
 * A text box laid over the picture, in which an annotation's text is typed where it will stand.
 * The text lives in a child QPlainTextEdit, while the widget around it paints the backdrop and is
 * sized to the text. updateStyle() stores colour and font size, formats the text and ends in
 * adjustSizeToFit(), which measures through AnnotationRenderer and sets both geometries. Nothing
 * here reacts to typing, so growth during typing depends on a caller invoking adjustSizeToFit().
 */
#include <pelvane/host/screenshot/annotation_renderer.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>

#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

InlineTextEditor::InlineTextEditor(QPointF origin, qreal maxTextWidth, qreal maxBoxHeight, QColor color, qreal fontSize,
                                   const QString& initialText, QObject* delegate, QWidget* parent)
    : QWidget(parent),
      textView_(new QPlainTextEdit(this)),
      origin_(origin),
      maxTextWidth_(maxTextWidth),
      maxBoxHeight_(maxBoxHeight),
      textColor_(color),
      fontSize_(fontSize),
      containerWidth_(maxTextWidth) {
    // A provisional one-line box; updateStyle() below replaces it once the text can be measured.
    frame_ = QRectF(origin.x() - 4, origin.y() - 3, 110, std::min(maxBoxHeight, std::ceil(1.45 * fontSize) + 6));
    applyFrame();
    setCursor(Qt::IBeamCursor);

    textView_->setFrameStyle(QFrame::NoFrame);
    textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    textView_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // A document margin would push the glyphs away from origin_, which adjustSizeToFit() lines up
    // with the text view's corner.
    textView_->document()->setDocumentMargin(0);
    textView_->setContextMenuPolicy(Qt::NoContextMenu);
    textView_->viewport()->setAutoFillBackground(false);
    textView_->setAutoFillBackground(false);
    QPalette palette = textView_->palette();
    // The base must be transparent, or the text view would cover the backdrop drawn by
    // paintEvent().
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Qt::white);  // the insertion point; the text has its own colour
    textView_->setPalette(palette);
    // The same soft shadow the finished annotation gets.
    auto* shadow = new QGraphicsDropShadowEffect(textView_->viewport());
    shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.35f));
    shadow->setBlurRadius(2);
    shadow->setOffset(0, 1);
    textView_->viewport()->setGraphicsEffect(shadow);
    if (delegate)
        textView_->installEventFilter(delegate);

    // setPlainText() leaves the insertion point at the start, so it is moved behind the existing
    // text.
    if (!initialText.isEmpty()) {
        textView_->setPlainText(initialText);
        QTextCursor cursor = textView_->textCursor();
        cursor.movePosition(QTextCursor::End);
        textView_->setTextCursor(cursor);
    }
    // Comes last because it formats and measures the text loaded above.
    updateStyle(color, fontSize);
}

QString InlineTextEditor::text() const { return textView_->toPlainText(); }

bool InlineTextEditor::hasMarkedText() const {
    // An input method's unfinished composition is kept in the layout of the cursor's block and is
    // not yet part of text().
    const QTextLayout* layout = textView_->textCursor().block().layout();
    return layout && !layout->preeditAreaText().isEmpty();
}

void InlineTextEditor::updateStyle(const QColor& color, qreal fontSize) {
    textColor_ = color;
    fontSize_ = fontSize;
    const AnnotationTextAttributes attributes = AnnotationRenderer::textAttributes(color, fontSize);
    QTextCharFormat format;
    format.setFont(attributes.font);
    format.setForeground(color);
    textView_->document()->setDefaultFont(attributes.font);
    textView_->setFont(attributes.font);
    // Sets the format for text still to be typed; an empty document has no characters to carry it.
    // Existing characters are reformatted separately below.
    textView_->setCurrentCharFormat(format);
    if (!textView_->document()->isEmpty()) {
        QTextCursor all(textView_->document());
        all.select(QTextCursor::Document);
        all.mergeCharFormat(format);
    }
    adjustSizeToFit();
}

void InlineTextEditor::adjustSizeToFit() {
    const QFont font = AnnotationRenderer::textAttributes(textColor_, fontSize_).font;
    const QSizeF used = AnnotationRenderer::measureText(text(), font, containerWidth_);
    // With 130.4 x 46 measured at font size 20 and roomy limits, the width is 131 + 12 = 143 and
    // the box height max(50, 28) + 6 = 56. The text area is then 143 x 50 and the frame 151 x 56.
    const qreal contentWidth = std::min(maxTextWidth_, std::ceil(used.width()) + 12);
    const qreal minimumLine = std::ceil(fontSize_ * 1.4);
    const qreal boxHeight = std::min(maxBoxHeight_, std::max(std::ceil(used.height()) + 4, minimumLine) + 6);
    textArea_ = QSizeF(std::max<qreal>(96, contentWidth), std::max(boxHeight - 6, minimumLine));
    frame_ = QRectF(origin_.x() - 4, origin_.y() - 3, textArea_.width() + 8, boxHeight);
    containerWidth_ = textArea_.width();
    applyFrame();
    // The inset equals the frame's offset from origin_, so the text starts at origin_ itself.
    textView_->setGeometry(QRectF(QPointF(4, 3), textArea_).toRect());
}

void InlineTextEditor::applyFrame() { setGeometry(frame_.toRect()); }

// A key the text view ignores arrives here; accepting it keeps it from travelling on to the parent
// widget.
void InlineTextEditor::keyPressEvent(QKeyEvent* event) { event->accept(); }

void InlineTextEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.85f), 1));
    painter.setBrush(QColor::fromRgbF(0.08f, 0.08f, 0.08f, 0.45f));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

}  // namespace pelvane::host::screenshot
