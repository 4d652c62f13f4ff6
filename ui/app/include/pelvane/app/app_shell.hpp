#pragma once
// The shell page's root: the one AppShellController, the current tab, the paste key, host
// events and the host configuration, and the page's controllers, one per concern (sending and
// selection, receiving and prompts, records and details, clipboard and hotkey, updates and
// review, lookups). QML sees this object only; it forwards to the controllers and holds no
// view of its own. GUI thread.
//
// detailsRequested(id) opens the transfer details page (and detailsClosed(id) must follow when
// it goes); the Settings tab calls applyScreenshotHotkey, pauseScreenshotHotkey and
// resumeScreenshotHotkey.

#include <pelvane/app/prompt_queue.hpp>
#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>
#include <pelvane/ui/desktop/selection_entry.hpp>
#include <pelvane/ui/models/list_models.hpp>
#include <pelvane/ui/models/transfer_models.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QQuickWindow;
class QTimer;

namespace pelvane::ui::files {
class ReceivePreferences;
}
namespace pelvane::ui::l10n {
class AppStringsBase;
}
namespace pelvane::ui::desktop {
class ClipboardGateway;
class ClipboardSelectionLoader;
class ClipboardWriteCoordinator;
class DesktopIntegration;
class DevicePreferences;
class IncomingNotificationGateway;
class ScreenshotGateway;
struct DesktopEvent;
}  // namespace pelvane::ui::desktop
namespace pelvane::ui::updates {
class StoreReviewController;
class UpdateController;
}  // namespace pelvane::ui::updates

namespace pelvane::app {

class PresentationObject;
namespace shell {
struct ShellContext;
class SendingController;
class ReceivingController;
class RecordsController;
class ClipboardHotkeyController;
class UpdateReviewController;
class LookupController;
}  // namespace shell

class AppShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(pelvane::ui::shell::AppShellController* controller READ controller CONSTANT)
    Q_PROPERTY(int currentTab READ currentTab WRITE setCurrentTab NOTIFY currentTabChanged)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* selectionGroups READ selectionGroups CONSTANT)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY selectionChanged)
    Q_PROPERTY(QString selectionHeading READ selectionHeading NOTIFY selectionChanged)
    Q_PROPERTY(QString selectionSize READ selectionSize NOTIFY selectionChanged)
    Q_PROPERTY(bool clipboardLoading READ clipboardLoading NOTIFY flagsChanged)
    Q_PROPERTY(bool capturing READ capturing NOTIFY flagsChanged)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* sendTransfers READ sendTransfers CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* receiveTransfers READ receiveTransfers CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* devices READ devices CONSTANT)
    Q_PROPERTY(bool sendRecordsFinished READ sendRecordsFinished NOTIFY transfersChanged)
    Q_PROPERTY(bool receiveRecordsFinished READ receiveRecordsFinished NOTIFY transfersChanged)
    Q_PROPERTY(QString hotkeyLabel READ hotkeyLabel NOTIFY hotkeyChanged)
    Q_PROPERTY(QString hotkeyStorage READ hotkeyStorage NOTIFY hotkeyChanged)
    Q_PROPERTY(QString openDetailsId READ openDetailsId NOTIFY detailsChanged)
    Q_PROPERTY(bool connectionDialogOpen READ connectionDialogOpen WRITE setConnectionDialogOpen NOTIFY flagsChanged)
    Q_PROPERTY(QVariantList selectionRows READ selectionRows NOTIFY selectionChanged)
    Q_PROPERTY(bool selectionExpanded READ selectionExpanded WRITE setSelectionExpanded NOTIFY selectionChanged)
    Q_PROPERTY(QString receiveErrorCode READ receiveErrorCode NOTIFY receivePreferencesChanged)
    Q_PROPERTY(bool receivePreferencesBusy READ receivePreferencesBusy NOTIFY receivePreferencesChanged)
    Q_PROPERTY(int conflictPolicy READ conflictPolicy NOTIFY receivePreferencesChanged)
    Q_PROPERTY(QString receiveDirectoryLabel READ receiveDirectoryLabel NOTIFY receivePreferencesChanged)
    Q_PROPERTY(QStringList openDeviceDetails READ openDeviceDetails NOTIFY deviceDetailsChanged)
    // The update controller (null without one), for the update gate, dialogs and Settings.
    Q_PROPERTY(QObject* updates READ updatesObject CONSTANT)
    Q_PROPERTY(bool updateDialogOpen READ updateDialogOpen NOTIFY flagsChanged)

public:
    enum Tab { receive = 0, send = 1, settings = 2 };
    Q_ENUM(Tab)

    struct Services {
        ui::shell::AppShellController* controller = nullptr;
        ui::desktop::DesktopIntegration* desktop = nullptr;
        ui::desktop::ClipboardGateway* clipboard = nullptr;
        ui::desktop::ScreenshotGateway* screenshot = nullptr;
        ui::desktop::IncomingNotificationGateway* notifications = nullptr;
        ui::desktop::DevicePreferences* devicePreferences = nullptr;
        ui::files::ReceivePreferences* receivePreferences = nullptr;
        ui::l10n::AppStringsBase* strings = nullptr;
        PresentationObject* presentation = nullptr;
        std::function<QString()> supportDirectory;
        std::function<std::optional<QString>()> readPlainText;  // the clipboard's text
        ui::updates::UpdateController* updates = nullptr;
        ui::updates::StoreReviewController* review = nullptr;
        std::chrono::milliseconds reviewDelay{1000};
    };

    explicit AppShell(Services services, QObject* parent = nullptr);
    ~AppShell() override;

    // The start-up of the page: subscriptions, the controller's initialize, the hotkey.
    void start(QQuickWindow* window);
    // The page goes away: subscriptions end, the selection is released, a staged draft deleted.
    void dispose();
    bool shown() const;

    ui::shell::AppShellController* controller() const;
    int currentTab() const { return tab_; }
    void setCurrentTab(int tab);
    ui::models::RecordListModel* selectionGroups() const;
    int selectionCount() const { return static_cast<int>(selection().size()); }
    const QList<ui::models::SelectedFileMetadata>& selection() const;
    const std::optional<QString>& pendingDraftPath() const;
    QString selectionHeading() const;
    QString selectionSize() const;
    bool clipboardLoading() const;
    bool capturing() const;
    ui::models::RecordListModel* sendTransfers() const;
    ui::models::RecordListModel* receiveTransfers() const;
    ui::models::RecordListModel* devices() const;
    bool sendRecordsFinished() const;
    bool receiveRecordsFinished() const;
    QString hotkeyLabel() const;
    QString hotkeyStorage() const;
    const std::optional<ui::desktop::HotkeyBinding>& currentHotkey() const;
    QString openDetailsId() const;
    bool connectionDialogOpen() const { return connection_dialog_open_; }
    void setConnectionDialogOpen(bool open);
    PromptQueue& prompts();
    QVariantList selectionRows() const;
    bool selectionExpanded() const;
    void setSelectionExpanded(bool expanded);
    QString receiveErrorCode() const;
    bool receivePreferencesBusy() const;
    int conflictPolicy() const;
    QString receiveDirectoryLabel() const;
    QObject* updatesObject() const;
    bool updateDialogOpen() const;
    // The last check before the store's rating prompt.
    bool canPresentStoreReview() const;

    // Views' lookups in the current snapshot (undefined when absent).
    Q_INVOKABLE QVariant offerById(const QString& id) const;
    Q_INVOKABLE QVariant conflictById(const QString& id) const;
    Q_INVOKABLE QVariant transferById(const QString& id) const;
    // Device preferences for the device cards.
    Q_INVOKABLE bool isPinned(const QString& identity, const QString& deviceId) const;
    Q_INVOKABLE bool hasPreferenceKey(const QString& identity, const QString& deviceId) const;
    Q_INVOKABLE QString remarkFor(const QString& identity, const QString& deviceId) const;
    Q_INVOKABLE void setPinned(const QString& identity, const QString& deviceId, bool pinned);
    Q_INVOKABLE void changeConflictPolicy(int policy);
    // A device card's details stay open while its device stays in the list, also when the
    // list is reordered.
    QStringList openDeviceDetails() const;
    Q_INVOKABLE void toggleDeviceDetails(const QString& deviceId);
    Q_INVOKABLE void openReceiveDirectory();
    Q_INVOKABLE void retryInitialize();
    Q_INVOKABLE void showTextContent(const QString& transferId) { emit textContentRequested(transferId); }
    Q_INVOKABLE void showSnackBar(const QString& text) { emit snackBar(text, false); }
    Q_INVOKABLE void openScreenshotPermissionSettings();
    Q_INVOKABLE void permissionDialogClosed();
    // Answers through connectionDetails(id, details or undefined); returns the request's id.
    Q_INVOKABLE int requestConnectionDetails();
    // Answers through transferText(id, ok, text): the stored text of a text transfer.
    Q_INVOKABLE void requestTransferText(const QString& transferId);

    // Send selection.
    void replaceSelection(QList<ui::models::SelectedFileMetadata> entries);
    void appendSelection(QList<ui::models::SelectedFileMetadata> entries,
                         std::function<void(bool selectionLimit)> done = {});
    void removeSelectionItems(const QList<ui::models::SelectedFileMetadata>& entries);
    Q_INVOKABLE void clearSelection() { replaceSelection({}); }
    Q_INVOKABLE void removeSelectionGroup(const QString& groupName);
    Q_INVOKABLE void chooseFiles();
    Q_INVOKABLE void chooseDirectory();
    Q_INVOKABLE void chooseText() { emit textEntryRequested(); }
    // The text entry dialog's answer: 1 to 1,048,576 UTF-8 bytes are staged as the selection.
    Q_INVOKABLE void submitText(const QString& text);
    Q_INVOKABLE void chooseClipboard();
    Q_INVOKABLE void captureScreenshot();
    Q_INVOKABLE void sendTo(const QString& deviceId);
    // Dropped paths (the host's filesDropped).
    Q_INVOKABLE void dropPaths(const QStringList& paths);

    // Offers and conflicts, from a card (fromPrompt false) or from the prompt.
    Q_INVOKABLE void acceptIncoming(const QString& offerId, bool fromPrompt = false);
    Q_INVOKABLE void rejectIncoming(const QString& offerId, bool fromPrompt = false);
    Q_INVOKABLE void blockIncoming(const QString& offerId, bool fromPrompt = false);
    Q_INVOKABLE void decideConflict(const QString& conflictId, int decision, bool fromPrompt = false);
    Q_INVOKABLE void promptDialogEnded(int serial);
    // The update dialogs: the filled button of the update dialog (the store page, or the
    // download and installation), the ready dialog's restart, and the end of either dialog
    // (`postpone` when the update dialog closed without its filled button).
    Q_INVOKABLE void runUpdateAction();
    Q_INVOKABLE void restartToUpdate();
    Q_INVOKABLE void updateDialogEnded(bool postpone);
    Q_INVOKABLE void closeActivePrompt();

    // Clipboard and records.
    Q_INVOKABLE void copyClipboardTask(const QString& transferId);
    Q_INVOKABLE void openTransferDetails(const QString& transferId);
    Q_INVOKABLE void detailsClosed(const QString& transferId);
    Q_INVOKABLE void openReceivedFile(const QString& transferId);
    Q_INVOKABLE void revealTransfer(const QString& transferId);

    // Screenshot hotkey (the Settings tab's three calls). `storage` empty disables.
    void applyScreenshotHotkey(const std::optional<ui::desktop::HotkeyBinding>& binding,
                               std::function<void(ui::desktop::HotkeyRegistrationStatus)> done);
    Q_INVOKABLE void applyScreenshotHotkeyText(const QString& storage);
    Q_INVOKABLE void pauseScreenshotHotkey();
    Q_INVOKABLE void resumeScreenshotHotkey();

    // The paste key: whether a key press is Control+V as this shell takes it and was consumed.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers, bool focusInTextInput, bool overlayOpen);

    void handleDesktopEvent(const ui::desktop::DesktopEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void currentTabChanged();
    void selectionChanged();
    void flagsChanged();
    void transfersChanged();
    void hotkeyChanged();
    void detailsChanged();
    // A transient message: `replace` hides the one on screen first, else it queues.
    void snackBar(const QString& text, bool replace);
    void textEntryRequested();
    void permissionDialogRequested();
    // Entry point of the transfer details page.
    void detailsRequested(const QString& transferId);
    void textContentRequested(const QString& transferId);
    void connectionDialogRequested(int tab, const QString& input);
    void openPrompt(const QString& queueKey, int kind, const QString& id, int serial);
    void closePrompt(const QString& queueKey);
    void hotkeyApplied(int status);
    void receivePreferencesChanged();
    void deviceDetailsChanged();
    void connectionDetails(int request, const QVariant& details);
    void transferText(const QString& transferId, bool ok, const QString& text);
    // Dialogs the window opens for the pages and features that ask (their components come
    // with the features): live diagnostics, installing elsewhere, a device's remark and this
    // device's name.
    void diagnosticsRequested();
    void installElsewhereRequested();
    void remarkDialogRequested(const QString& identity, const QString& deviceId, const QString& ownName,
                               const QString& remark);
    void deviceNameDialogRequested(const QString& name);
    // An update dialog should open: the update-ready dialog when `ready`, else the update dialog.
    void updateDialogRequested(bool ready);

private:
    void onControllerChanged();
    void windowStateChanged(Qt::ApplicationState state);

    // Declared first: the controllers read it until they are gone.
    std::unique_ptr<shell::ShellContext> ctx_;
    QPointer<QQuickWindow> window_;
    bool started_ = false;
    int tab_ = send;
    bool connection_dialog_open_ = false;
    std::unique_ptr<shell::SendingController> sending_;
    std::unique_ptr<shell::ReceivingController> receiving_;
    std::unique_ptr<shell::RecordsController> records_;
    std::unique_ptr<shell::ClipboardHotkeyController> clipboard_;
    std::unique_ptr<shell::UpdateReviewController> updates_;
    std::unique_ptr<shell::LookupController> lookups_;
};

}  // namespace pelvane::app
