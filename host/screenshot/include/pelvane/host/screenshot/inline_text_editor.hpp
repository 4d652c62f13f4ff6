#pragma once
// The small translucent box in which a text annotation is typed; it grows with the text
// within the limits the overlay gives it. Positions are in the overlay view's points.
// GUI thread only.

#include <QColor>
#include <QPointF>
#include <QWidget>

class QPlainTextEdit;

namespace pelvane::host::screenshot {

class InlineTextEditor : public QWidget {
    Q_OBJECT
public:
    // `origin` is the text area's top-left; the box starts 4 points left of and 3 above it.
    // The delegate receives the text view's key events first (an event filter) and its
    // textChanged signal is for the delegate to connect.
    InlineTextEditor(QPointF origin, qreal maxTextWidth, qreal maxBoxHeight, QColor color, qreal fontSize,
                     const QString& initialText, QObject* delegate, QWidget* parent);

    QPlainTextEdit* textView() const { return textView_; }
    QPointF origin() const { return origin_; }
    qreal maxTextWidth() const { return maxTextWidth_; }
    qreal maxBoxHeight() const { return maxBoxHeight_; }
    QColor textColor() const { return textColor_; }
    qreal fontSize() const { return fontSize_; }
    QString text() const;
    // The box (the editor's frame) in the overlay's points.
    QRectF frameRect() const { return frame_; }
    QSizeF textAreaSize() const { return textArea_; }
    // True while an input method composes (its preedit text is the marked text).
    bool hasMarkedText() const;

    // New colour and font size for what is typed and what is there, then refits.
    void updateStyle(const QColor& color, qreal fontSize);
    void adjustSizeToFit();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Keys the text view leaves stop here: the overlay beneath must not act on them.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyFrame();

    QPlainTextEdit* textView_;
    QPointF origin_;
    qreal maxTextWidth_;
    qreal maxBoxHeight_;
    QColor textColor_;
    qreal fontSize_;
    qreal containerWidth_;
    QRectF frame_;
    QSizeF textArea_;
};

}  // namespace pelvane::host::screenshot
