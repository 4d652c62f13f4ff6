#pragma once
// One screenshot selection over every display: a borderless, always-on-top, full-screen panel
// per captured screen, each showing its frozen image in an overlay view, kept consistent with
// each other, delivering exactly one outcome. GUI thread only.

#include <pelvane/host/screenshot/annotation_style_store.hpp>
#include <pelvane/host/screenshot/captured_screen.hpp>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace pelvane::host::screenshot {

class ScreenshotOverlayView;

struct OverlayOutcome {
    enum class Kind { confirmedClipboard, confirmedSaveAs, failed, cancelled };
    Kind kind = Kind::cancelled;
    QImage image;  // the final image for the two confirmations
    QString code;  // for failed

    static OverlayOutcome confirmedClipboard(QImage image) { return {Kind::confirmedClipboard, std::move(image), {}}; }
    static OverlayOutcome confirmedSaveAs(QImage image) { return {Kind::confirmedSaveAs, std::move(image), {}}; }
    static OverlayOutcome failed(QString code) { return {Kind::failed, {}, std::move(code)}; }
    static OverlayOutcome cancelled() { return {}; }
};

// A frameless top-level window that covers one display, panels and menu bar included, and
// keeps the keyboard while it is the key panel.
class ScreenshotOverlayPanel : public QWidget {
    Q_OBJECT
public:
    explicit ScreenshotOverlayPanel(const QRect& frame);
    ~ScreenshotOverlayPanel() override;

    // Takes or releases the keyboard grab; a grab that the server refuses because the window is
    // not mapped yet is retried until it holds or is no longer wanted.
    void setKeyboardGrab(bool grab);
    bool keyboardGrabWanted() const { return grabWanted_; }
    bool keyboardGrabHeld() const { return grabHeld_; }

private:
    void tryGrab();

    bool grabWanted_ = false;
    bool grabHeld_ = false;
    int grabAttempts_ = 0;
};

class ScreenshotOverlaySession : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(const OverlayOutcome&)>;

    // Shows every panel at once. With no screens the session finishes with failed("no_display")
    // in a later turn of the event loop (never inside the constructor).
    ScreenshotOverlaySession(QList<CapturedScreen> screens, Completion completion,
                             AnnotationToolSettingsStore& styleStore = AnnotationToolSettingsStore::shared(),
                             QObject* parent = nullptr);
    // Closes what is still open, without an outcome; the panels go in a later turn.
    ~ScreenshotOverlaySession() override;

    // Finishes a running session as cancelled (the application quits); nothing after the first outcome.
    void cancel();
    bool isFinished() const { return finished_; }

    // For the owner and tests.
    int entryCount() const { return int(entries_.size()); }
    ScreenshotOverlayView* view(int index) const;
    ScreenshotOverlayPanel* panel(int index) const;
    // The entry whose panel is key (takes the keyboard); -1 when none.
    int keyEntry() const { return keyEntry_; }

private:
    struct Entry {
        CapturedScreen screen;
        QPointer<ScreenshotOverlayPanel> panel;
        QPointer<ScreenshotOverlayView> view;
    };

    void finish(OverlayOutcome outcome);
    void clearOtherSelections(ScreenshotOverlayView* except);
    void handleMouseMoved(ScreenshotOverlayView* view);
    void makeKey(int index);
    void closePanels();

    std::vector<Entry> entries_;
    std::vector<QPointer<ScreenshotOverlayPanel>> closed_;
    Completion completion_;
    bool finished_ = false;
    int keyEntry_ = -1;
};

}  // namespace pelvane::host::screenshot
