#pragma once
// The loupe that follows the pointer while a region is chosen: the 15 x 15 image pixels around
// the pointer enlarged into a grid, the pointer's pixel marked, its coordinates and colour
// printed. It takes no mouse events. GUI thread only.

#include <QImage>
#include <QWidget>

#include <array>
#include <cstdint>

namespace pelvane::host::screenshot {

class MagnifierView : public QWidget {
    Q_OBJECT
public:
    static constexpr int loupeWidth = 136;
    static constexpr int loupeHeight = 176;

    explicit MagnifierView(QWidget* parent = nullptr);

    using QWidget::update;
    // Samples the pixel under cursorInView, places the loupe beside it within viewBounds (both
    // in the overlay's points) and shows it; hides it for empty bounds or an empty image.
    void update(const QImage& image, QPointF cursorInView, const QRectF& viewBounds);

    const QImage& sourceImage() const { return source_; }
    int centerPixelX() const { return centerX_; }
    int centerPixelY() const { return centerY_; }
    std::array<std::uint8_t, 3> centerRGB() const { return rgb_; }
    QString coordinateText() const;
    QString colorText() const;  // #RRGGBB

    // The premultiplied colour of one pixel, (0, 0, 0) outside the image.
    static std::array<std::uint8_t, 3> samplePixelRGB(const QImage& image, int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage source_;
    int centerX_ = 0;
    int centerY_ = 0;
    std::array<std::uint8_t, 3> rgb_{0, 0, 0};
};

}  // namespace pelvane::host::screenshot
