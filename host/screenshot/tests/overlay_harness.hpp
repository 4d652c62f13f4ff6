/*
 * Builds a fresh 800 by 600 overlay view for a test over a 1600 by 1200 image, so one view point
 * covers two pixels each way. The helpers turn short calls into Qt events, the view reacts and
 * reports through callbacks, and the fixture collects those reports for the assertions. A test may
 * call makeView again to change the image or the windows; the recorded results are kept when it
 * does.
 */
#pragma once
// One overlay view on a known image, with its session callbacks recorded and pointer and key
// helpers that send events straight to it.

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include "test_app.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace pelvane::host::screenshot::testing {

// A gradient whose every pixel is distinct enough to tell crops apart.
inline QImage patternImage(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        // Red and green repeat after 256 pixels, and blue tells the tiles apart: pixel (300, 600)
        // gets 44, 88 and 1 + 2 * 8 = 17.
        for (int x = 0; x < size.width(); ++x)
            row[x] = qRgb(x % 256, y % 256, (x / 256 + y / 256 * 8) % 256);
    }
    return image;
}

struct Recorded {
    int beginSelection = 0;
    int mouseMoved = 0;
    std::vector<QImage> clipboard;
    std::vector<QImage> saveAs;
    int cancels = 0;
    std::vector<QString> failures;
};

class OverlayFixture : public ::testing::Test {
protected:
    static constexpr QSize viewSize{800, 600};

    void SetUp() override {
        // Widgets need the application object, and the view needs the store, so this order is
        // fixed.
        application();
        storage = std::make_shared<MemoryStyleStorage>();
        store = std::make_unique<AnnotationToolSettingsStore>(storage);
        // The first window lies entirely inside the second, so the order of the list decides which
        // one a shared point selects.
        makeView(patternImage(viewSize * 2), {QRectF(100, 100, 300, 200), QRectF(50, 50, 600, 500)});
    }

    void makeView(QImage image, QList<QRectF> windows, bool hint = true) {
        // The old view goes before its replacement is built.
        view.reset();
        OverlayCallbacks callbacks;
        callbacks.onBeginSelection = [this](ScreenshotOverlayView*) { ++recorded.beginSelection; };
        callbacks.onMouseMovedInView = [this](ScreenshotOverlayView*) { ++recorded.mouseMoved; };
        callbacks.onConfirmClipboard = [this](const QImage& i) { recorded.clipboard.push_back(i); };
        callbacks.onConfirmSaveAs = [this](const QImage& i) { recorded.saveAs.push_back(i); };
        callbacks.onCancel = [this] { ++recorded.cancels; };
        callbacks.onFail = [this](const QString& code) { recorded.failures.push_back(code); };
        view = std::make_unique<ScreenshotOverlayView>(std::move(image), std::move(windows), hint, std::move(callbacks),
                                                       viewSize, *store);
    }

    void send(QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers modifiers = {}) {
        // Sent directly to the view, without Qt looking for a child widget under the point. A
        // press over the toolbar therefore still reaches the view.
        QMouseEvent event(type, p, p, button, buttons, modifiers);
        QApplication::sendEvent(view.get(), &event);
    }
    void move(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }
    void press(QPointF p) { send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
    // Qt reports a move with no causing button; the held button appears only in the button state.
    // A release is the reverse.
    void dragTo(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF p) { send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    void click(QPointF p) {
        press(p);
        release(p);
    }
    // Follows Qt's order of press, release, double-click, release, so the view handles a plain
    // click first.
    void doubleClick(QPointF p) {
        click(p);
        send(QEvent::MouseButtonDblClick, p, Qt::LeftButton, Qt::LeftButton);
        release(p);
    }
    // The last step lands exactly on the end point, so the release adds no movement of its own.
    void drag(QPointF from, QPointF to, int steps = 4) {
        press(from);
        for (int i = 1; i <= steps; ++i)
            dragTo(from + (to - from) * (qreal(i) / steps));
        release(to);
    }
    void rightClick(QPointF p) {
        send(QEvent::MouseButtonPress, p, Qt::RightButton, Qt::RightButton);
        send(QEvent::MouseButtonRelease, p, Qt::RightButton, Qt::NoButton);
    }
    void key(int key, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(view.get(), Qt::Key(key), modifiers); }
    // The press must fall outside any current selection and its handles, or it moves or resizes
    // that one.
    void select(const QRectF& r) { drag(r.topLeft(), r.bottomRight()); }
    // Choosing the active tool again turns it off.
    void chooseTool(AnnotationTool tool) {
        QTest::mousePress(view->toolbarView()->toolButton(tool), Qt::LeftButton, {}, QPoint(10, 10));
    }
    QPlainTextEdit* editorText() const {
        return view->activeTextEditor() ? view->activeTextEditor()->textView() : nullptr;
    }
    void type(const QString& text) {
        // A failed assertion here leaves only this helper, not the calling test.
        ASSERT_TRUE(editorText());
        QTest::keyClicks(editorText(), text);
    }
    QImage render() {
        QImage image(viewSize, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        view->paintOverlay(painter);
        return image;
    }
    Qt::CursorShape cursor() const { return view->cursor().shape(); }

    // Members are destroyed in reverse order, so the view goes before the store it was built on.
    std::shared_ptr<MemoryStyleStorage> storage;
    std::unique_ptr<AnnotationToolSettingsStore> store;
    std::unique_ptr<ScreenshotOverlayView> view;
    Recorded recorded;
};

}  // namespace pelvane::host::screenshot::testing
