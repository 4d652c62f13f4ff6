#pragma once
// Small C++ pieces of the QML views: the middle-ellipsis fitter, the QR code, the linear
// progress item with an accessible value, the accessible state of buttons, the system
// clipboard for copy controls, and the text checks and pieces of the text dialogs.

#include <QFont>
#include <QObject>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace pelvane::app {

// Fits a name into a width by cutting it in the middle, measured with the font; the
// characters are grapheme clusters and never split.
class EllipsisFitter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The text to show: `full` when it fits, else with zero-width spaces so it may break
    // anywhere, else the largest middle cut that fits (also when not even "…" fits).
    Q_INVOKABLE QString fit(const QString& text, const QString& prefix, const QString& suffix, const QFont& font,
                            qreal width, int maxLines) const;
    // The shortened form that keeps `count` characters: 60 % (rounded up) from the start.
    static QString compose(const QStringList& characters, int count, const QString& prefix, const QString& suffix);
    // Whether `text` laid out at `width` takes at most `maxLines` lines.
    static bool fits(const QString& text, const QFont& font, qreal width, int maxLines);
};

// A QR code of `payload` (error correction L, automatic version), square black modules on
// `background` with a quiet zone of `quietZone` pixels around the code.
class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString payload READ payload WRITE setPayload NOTIFY payloadChanged)
    Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY backgroundChanged)
    Q_PROPERTY(int modules READ modules NOTIFY payloadChanged)  // 0: cannot be encoded
    Q_PROPERTY(qreal quietZone READ quietZone WRITE setQuietZone NOTIFY quietZoneChanged)

public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);
    QString payload() const { return payload_; }
    void setPayload(const QString& payload);
    QColor background() const { return background_; }
    void setBackground(const QColor& c);
    int modules() const { return modules_; }
    qreal quietZone() const { return quiet_zone_; }
    void setQuietZone(qreal q);

    // The drawn edge without the quiet zone: min(target, available - 20) snapped to whole or
    // half-pixel modules when the module count is known.
    static qreal qrEdge(qreal available, qreal targetEdge, int modules);
    Q_INVOKABLE qreal edgeFor(qreal available, qreal targetEdge) const { return qrEdge(available, targetEdge, modules_); }
    // Modules per side of `payload`'s code; 0 when it cannot be encoded.
    static int moduleCount(const QString& payload);

    void paint(QPainter* painter) override;

signals:
    void payloadChanged();
    void backgroundChanged();
    void quietZoneChanged();

private:
    QString payload_;
    QColor background_ = Qt::white;
    qreal quiet_zone_ = 10;
    int modules_ = 0;
    QByteArray bits_;  // modules_ * modules_ bytes, 1 = dark
};

// The element of a progress bar that assistive technology reads: role progress bar, its name,
// and its value in percent (none while indeterminate).
class LinearProgress : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal value READ value WRITE setValue NOTIFY valueChanged)  // 0..1
    Q_PROPERTY(bool indeterminate READ indeterminate WRITE setIndeterminate NOTIFY indeterminateChanged)
    Q_PROPERTY(QString accessibleName READ accessibleName WRITE setAccessibleName NOTIFY accessibleNameChanged)

public:
    explicit LinearProgress(QQuickItem* parent = nullptr);
    qreal value() const { return value_; }
    void setValue(qreal v);
    bool indeterminate() const { return indeterminate_; }
    void setIndeterminate(bool v);
    QString accessibleName() const { return name_; }
    void setAccessibleName(const QString& name);

    static void installAccessibility();

signals:
    void valueChanged();
    void indeterminateChanged();
    void accessibleNameChanged();

private:
    qreal value_ = 0;
    bool indeterminate_ = false;
    QString name_;
};

// The system clipboard for copy controls and the paste button.
class SystemClipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE void setText(const QString& text) const;
    // The clipboard's plain text; undefined when it holds none.
    Q_INVOKABLE QVariant text() const;
};

// Limits of the text entry dialog: at most 262,144 user-perceived characters and 1,048,576
// bytes of UTF-8.
class TextLimits : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE static bool exceedsLimit(const QString& text);
    Q_INVOKABLE static int maxCharacters() { return 262'144; }
    Q_INVOKABLE static int maxBytes() { return 1'048'576; }
};

// The length of a text field's text as its limits count it: user-perceived characters
// (grapheme clusters) and UTF-8 bytes. Counts when `text` is set, in C++, so a field may hand
// it its whole text on every edit. A limit of 0 is none.
class TextMeter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int maxCharacters READ maxCharacters WRITE setMaxCharacters NOTIFY limitsChanged)
    Q_PROPERTY(int maxBytes READ maxBytes WRITE setMaxBytes NOTIFY limitsChanged)
    Q_PROPERTY(int characters READ characters NOTIFY counted)
    Q_PROPERTY(int bytes READ bytes NOTIFY counted)
    Q_PROPERTY(bool tooLong READ tooLong NOTIFY tooLongChanged)

public:
    using QObject::QObject;
    QString text() const { return text_; }
    void setText(const QString& text);
    int maxCharacters() const { return max_characters_; }
    void setMaxCharacters(int n);
    int maxBytes() const { return max_bytes_; }
    void setMaxBytes(int n);
    int characters() const { return characters_; }
    int bytes() const { return bytes_; }
    bool tooLong() const { return too_long_; }

    // User-perceived characters of `text`; plain text below U+0300 is counted without ICU.
    static qsizetype countCharacters(const QString& text);

signals:
    void textChanged();
    void limitsChanged();
    void counted();
    void tooLongChanged();

private:
    // Each signal only for what changed: a binding that reads the count must not hear of a
    // limit being set while it is being evaluated.
    void judge();
    QString text_;
    int max_characters_ = 0;
    int max_bytes_ = 0;
    int characters_ = 0;
    int bytes_ = 0;
    bool too_long_ = false;
};

// A received text in pieces that a list lays out one at a time (a text of one long line laid
// out whole keeps the window from answering for seconds).
class TextPieces : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    static constexpr int pieceUnits = 1024;
    static constexpr int pieceLines = 40;
    Q_INVOKABLE static QStringList split(const QString& text);
};

}  // namespace pelvane::app
