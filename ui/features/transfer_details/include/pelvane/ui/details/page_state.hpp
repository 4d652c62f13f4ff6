#pragma once
// The state of one transfer details page: the transfer as last seen in the controller's
// snapshots, the engine's detail stream for it, the live-rate history of the sparkline, the
// completion sheet shown once per run, and what each part of the page shows, worked out from
// these. Made when the page is shown and disposed when it closes. GUI thread only.
//
// Every part follows one value and is told only when that value changed: a snapshot whose
// change concerns other transfers changes nothing here, the sample list is replaced (never
// changed in place) when a sample is added, and the derived figures notify only when what they
// show differs.

#include <pelvane/ui/details/action_bar.hpp>
#include <pelvane/ui/details/figures.hpp>
#include <pelvane/ui/details/painters.hpp>
#include <pelvane/ui/details/queue_model.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/ui/models/outcome.hpp>
#include <pelvane/ui/models/transfer_models.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace pelvane::ui::details {

class TransferDetailsState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Inputs, set before the page is shown.
    Q_PROPERTY(QString transferId READ transferId WRITE setTransferId NOTIFY inputsChanged)
    Q_PROPERTY(QObject* controller READ controllerObject WRITE setControllerObject NOTIFY inputsChanged)
    Q_PROPERTY(QObject* presentation READ presentationObject WRITE setPresentationObject NOTIFY inputsChanged)
    // Something with revealPath(path) (the desktop gateway); none: `messages`' revealTransfer(id).
    Q_PROPERTY(QObject* desktop READ desktop WRITE setDesktop NOTIFY inputsChanged)
    // Something with showSnackBar(text) that outlives the page (the shell).
    Q_PROPERTY(QObject* messages READ messages WRITE setMessages NOTIFY inputsChanged)
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY inputsChanged)
    Q_PROPERTY(bool desktopPlatform READ desktopPlatform WRITE setDesktopPlatform NOTIFY inputsChanged)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY layoutChanged)

    Q_PROPERTY(bool hasTask READ hasTask NOTIFY taskChanged)
    Q_PROPERTY(pelvane::ui::models::TransferTask task READ taskValue NOTIFY taskChanged)
    Q_PROPERTY(int status READ status NOTIFY taskChanged)
    Q_PROPERTY(bool unfinished READ unfinished NOTIFY taskChanged)
    Q_PROPERTY(bool hasDetail READ hasDetail NOTIFY detailChanged)
    Q_PROPERTY(pelvane::ui::models::TransferDetailSnapshot detail READ detailValue NOTIFY detailChanged)
    Q_PROPERTY(bool detailClosed READ detailClosed NOTIFY detailClosedChanged)
    Q_PROPERTY(pelvane::ui::details::SpeedSamples speedSamples READ speedSamples NOTIFY speedSamplesChanged)
    Q_PROPERTY(qint64 peakBytesPerSecond READ peakBytesPerSecond NOTIFY peakChanged)
    Q_PROPERTY(bool wide READ wide NOTIFY layoutChanged)

    Q_PROPERTY(pelvane::ui::details::HeaderFigures header READ header NOTIFY headerChanged)
    Q_PROPERTY(pelvane::ui::details::ProgressFigures progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(pelvane::ui::details::FailureFigures failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(pelvane::ui::details::QueueHeaderFigures queue READ queue NOTIFY queueChanged)
    Q_PROPERTY(pelvane::ui::details::DetailQueueModel* queueModel READ queueModel CONSTANT)
    Q_PROPERTY(pelvane::ui::details::ActionBarModel* actionModel READ actionModel CONSTANT)
    Q_PROPERTY(pelvane::ui::details::SheetFigures sheet READ sheet NOTIFY sheetChanged)
    Q_PROPERTY(bool completionSheetVisible READ completionSheetVisible NOTIFY sheetChanged)

public:
    explicit TransferDetailsState(QObject* parent = nullptr);
    ~TransferDetailsState() override;

    QString transferId() const { return m_transferId; }
    void setTransferId(const QString& id);
    shell::AppShellController* controller() const { return m_controller; }
    void setController(shell::AppShellController* controller);
    QObject* controllerObject() const;
    void setControllerObject(QObject* controller);
    app::PresentationObject* presentation() const { return m_presentation; }
    void setPresentation(app::PresentationObject* presentation);
    QObject* presentationObject() const;
    void setPresentationObject(QObject* presentation);
    QObject* desktop() const { return m_desktop; }
    void setDesktop(QObject* desktop);
    QObject* messages() const { return m_messages; }
    void setMessages(QObject* messages);
    QQuickWindow* window() const { return m_window; }
    void setWindow(QQuickWindow* window);
    bool desktopPlatform() const { return m_desktopPlatform; }
    void setDesktopPlatform(bool desktop);
    qreal width() const { return m_width; }
    void setWidth(qreal width);

    // Shows the page: the task from the current snapshot, the first samples, the controller
    // listener and the detail subscription. Once; the inputs are read here.
    Q_INVOKABLE void start();
    // The page closes: no listener, no subscription; nothing the page asked for reaches it later.
    Q_INVOKABLE void close();
    bool shown() const { return m_shown; }

    const std::optional<models::TransferTask>& task() const { return m_task; }
    bool hasTask() const { return m_task.has_value(); }
    models::TransferTask taskValue() const { return m_task.value_or(models::TransferTask()); }
    int status() const { return m_task ? static_cast<int>(m_task->status) : -1; }
    bool unfinished() const { return m_task && !isFinished(m_task->status); }
    const std::optional<models::TransferDetailSnapshot>& detail() const { return m_detail; }
    bool hasDetail() const { return m_detail.has_value(); }
    models::TransferDetailSnapshot detailValue() const { return m_detail.value_or(models::TransferDetailSnapshot()); }
    bool detailClosed() const { return m_detailClosed; }
    SpeedSamples speedSamples() const { return m_samples; }
    qint64 peakBytesPerSecond() const { return m_peak; }
    bool wide() const { return m_wide; }
    bool sawActiveStatus() const { return m_sawActiveStatus; }
    bool completionSheetScheduled() const { return m_sheetScheduled; }
    bool completionSheetVisible() const { return m_sheetVisible; }
    int subscriptions() const { return m_subscriptions; }  // detail subscriptions made so far

    HeaderFigures header() const { return m_header; }
    ProgressFigures progress() const { return m_progress; }
    FailureFigures failure() const { return m_failure; }
    QueueHeaderFigures queue() const { return m_queue; }
    DetailQueueModel* queueModel() const { return m_queueModel; }
    const BarRows& actions() const { return m_actions; }
    ActionBarModel* actionModel() const { return m_actionModel; }
    SheetFigures sheet() const { return m_sheet; }

    // A bar button was pressed (BarAction); a disabled one does nothing.
    Q_INVOKABLE void trigger(int action);
    // The cancel confirmation answered yes.
    Q_INVOKABLE void confirmCancel();
    // Reveals the transfer's received files in the file viewer; a failure shows
    // `recordRevealUnavailable` through `messages`, also after the page has closed.
    Q_INVOKABLE void revealCompletedFolder();
    // The completion sheet closed with `result` (true closes the page; false or undefined not).
    Q_INVOKABLE void completionSheetClosed(const QVariant& result);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void inputsChanged();
    void taskChanged();
    void detailChanged();
    void detailClosedChanged();
    void speedSamplesChanged();
    void peakChanged();
    void layoutChanged();
    void headerChanged();
    void progressChanged();
    void failureChanged();
    void queueChanged();
    void actionsChanged();
    void sheetChanged();
    // For the view: show the completion sheet (its figures are in `sheet`), ask to confirm a
    // cancel, show a failed transfer's diagnostics, close the page.
    void completionSheetRequested();
    void confirmCancelRequested();
    void diagnosticsRequested();
    void closeRequested();

private:
    void subscribeDetails();
    void onControllerChanged();
    void onDetail(const models::TransferDetailSnapshot& detail);
    void onDetailClosed();
    void maybeShowCompletionSheet();
    void presentCompletionSheet(const models::TransferTask& task, const std::optional<models::TransferDetailSnapshot>& detail);
    void installSamples(QList<qint64> values);
    void raisePeak(qint64 rate);
    void setDetailClosed(bool closed);
    void afterFrame(std::function<void()> callback);
    // Recomputes the derived values and notifies those that changed.
    void refreshTaskParts();
    void refreshDetailParts();
    void refreshProgress();
    void refreshLayout();
    void refreshActions();
    void refreshQueueRows();
    void refreshAll();

    QString m_transferId;
    QPointer<shell::AppShellController> m_controller;
    QPointer<app::PresentationObject> m_presentation;
    QPointer<QObject> m_desktop;
    QPointer<QObject> m_messages;
    QPointer<QQuickWindow> m_window;
    bool m_desktopPlatform = true;
    qreal m_width = 0;

    bool m_started = false;
    bool m_shown = false;
    std::optional<models::TransferTask> m_task;
    SpeedSamples m_samples;
    std::optional<models::TransferDetailSnapshot> m_detail;
    bool m_detailClosed = false;
    StreamPtr<models::TransferDetailSnapshot> m_subscription;
    int m_subscriptions = 0;
    bool m_sawActiveStatus = false;
    bool m_sheetScheduled = false;
    bool m_sheetVisible = false;
    qint64 m_peak = 0;

    bool m_wide = false;
    HeaderFigures m_header;
    ProgressFigures m_progress;
    FailureFigures m_failure;
    QueueHeaderFigures m_queue;
    DetailQueueModel* m_queueModel;
    BarRows m_actions;
    ActionBarModel* m_actionModel;
    SheetFigures m_sheet;
    std::optional<models::TransferTask> m_sheetTask;
    std::optional<models::TransferDetailSnapshot> m_sheetDetail;
    qint64 m_sheetPeak = 0;
};

}  // namespace pelvane::ui::details
