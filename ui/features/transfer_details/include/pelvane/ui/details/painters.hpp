#pragma once
// The two drawn visuals of the details page's progress card: the progress ring and the speed
// sparkline. Each repaints only when what it draws changed.

#include <QColor>
#include <QList>
#include <QMetaType>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <atomic>

class QPainter;

namespace pelvane::ui::details {

// Live rates in bytes per second, oldest first. The page installs a new list for every change,
// so "the same list" is a question of identity, not of content.
struct SpeedSamples {
    Q_GADGET
    Q_PROPERTY(int count READ count)
public:
    QList<qint64> values;
    int count() const { return int(values.size()); }
    bool sameList(const SpeedSamples& other) const { return values.isSharedWith(other.values); }
};

// Stroke width of the ring; it is drawn inside the shorter side.
inline constexpr qreal kRingStroke = 6;

// Draws a ring of `progress` (clamped to 0..1) into `size`: the whole track circle, then the
// arc from the top clockwise with round caps.
void paintProgressRing(QPainter& painter, const QSizeF& size, qreal progress, const QColor& accent, const QColor& track);
// Draws the samples' curve into `size`: with none, a flat faint line at 72 % of the height.
void paintSparkline(QPainter& painter, const QSizeF& size, const QList<qint64>& samples, const QColor& color);

class ProgressRingPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY accentColorChanged)
    Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY trackColorChanged)

public:
    explicit ProgressRingPainter(QQuickItem* parent = nullptr);
    qreal progress() const { return m_progress; }
    void setProgress(qreal progress);
    QColor accentColor() const { return m_accent; }
    void setAccentColor(const QColor& color);
    QColor trackColor() const { return m_track; }
    void setTrackColor(const QColor& color);
    // Paints so far (tests and benchmarks count repaints).
    int paintCount() const { return m_paints.load(); }

    void paint(QPainter* painter) override;

signals:
    void progressChanged();
    void accentColorChanged();
    void trackColorChanged();

private:
    qreal m_progress = 0;
    QColor m_accent;
    QColor m_track;
    std::atomic<int> m_paints = 0;  // painted on the render thread
};

class SpeedSparklinePainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(pelvane::ui::details::SpeedSamples samples READ samples WRITE setSamples NOTIFY samplesChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SpeedSparklinePainter(QQuickItem* parent = nullptr);
    SpeedSamples samples() const { return m_samples; }
    void setSamples(const SpeedSamples& samples);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    // Paints so far (tests and benchmarks count repaints).
    int paintCount() const { return m_paints.load(); }

    void paint(QPainter* painter) override;

signals:
    void samplesChanged();
    void colorChanged();

private:
    SpeedSamples m_samples;
    QColor m_color;
    std::atomic<int> m_paints = 0;  // painted on the render thread
};

}  // namespace pelvane::ui::details

Q_DECLARE_METATYPE(pelvane::ui::details::SpeedSamples)
