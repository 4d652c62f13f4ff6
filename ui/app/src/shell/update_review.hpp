#pragma once
// The update dialogs (available, ready to restart) and the store's rating prompt after a
// completed transfer. GUI thread.

#include <QObject>

#include <functional>

class QTimer;

namespace pelvane::app::shell {

struct ShellContext;

class UpdateReviewController : public QObject {
    Q_OBJECT
public:
    // `windowFree`: whether nothing else (a prompt, a dialog, a page) covers the window.
    UpdateReviewController(ShellContext& context, std::function<bool()> windowFree, QObject* parent = nullptr);
    ~UpdateReviewController() override;

    void start();
    void stop();
    bool dialogOpen() const { return dialog_open_; }
    bool canPresentStoreReview() const;

    void runUpdateAction();
    void restartToUpdate();
    void updateDialogEnded(bool postpone);

signals:
    void dialogOpenChanged();
    void updateDialogRequested(bool ready);
    void snackBar(const QString& text, bool replace);

private:
    void handleUpdateChange();
    void showUpdateError();
    void onTransferCompleted();

    ShellContext& ctx_;
    std::function<bool()> window_free_;
    bool dialog_open_ = false;
    bool review_initialized_ = false;
    QTimer* review_timer_ = nullptr;
};

}  // namespace pelvane::app::shell
