#pragma once
// Small C++ pieces of the QML views: the middle-ellipsis fitter, the QR code, the linear
// progress item with an accessible value, the system clipboard for copy controls, and the
// text checks of the text dialogs.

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
};

}  // namespace pelvane::app
