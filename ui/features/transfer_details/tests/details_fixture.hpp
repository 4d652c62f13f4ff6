#pragma once
// What the details tests share: the catalogue and formats of one locale, an engine facade that
// plays the engine's records (as the bridge carries them, through the real mapping), a stand-in
// for the shell, and the page in an offscreen window.

#include <pelvane/app/presentation_object.hpp>
#include <pelvane/app/theme.hpp>
#include <pelvane/ui/bridge/engine_api.hpp>
#include <pelvane/ui/bridge/records.hpp>
#include <pelvane/ui/details/page_state.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QQuickItem>
#include <QQuickView>

#include <deque>
#include <functional>
#include <memory>

namespace pelvane::ui::details::testing {

namespace records = bridge::records;
using namespace pelvane::ui::models;

bool spinUntil(const std::function<bool()>& done, int ms = 30000);
void settle(int turns = 10);

// English texts and formats, as the page reads them.
struct Texts {
    Texts();
    ~Texts();
    std::unique_ptr<l10n::AppStrings> strings;
    std::unique_ptr<app::Theme> theme;
    std::unique_ptr<app::PresentationObject> presentation;
    const l10n::AppLocalizations& l10n() const { return presentation->l10n(); }
    const localization::LocaleFormats& formats() const { return presentation->formats(); }
};

// A transfer record as the engine sends it.
records::TransferTask wireTask(const std::string& id, records::TransferTaskStatus status, std::uint64_t total = 1000,
                            std::uint64_t transferred = 0, std::uint64_t rate = 0);
records::TransferDetailItem wireItem(const std::string& name, records::TransferDetailItemStatus status, std::uint64_t total,
                                  std::uint64_t transferred = 0);
records::TransferDetailSnapshot wireDetail(const std::string& id, std::vector<records::TransferDetailItem> items,
                                        std::uint32_t omitted = 0);
TransferTask mapped(const records::TransferTask& task);

// An engine facade whose dashboard and detail streams the test drives with engine records.
class ScriptedEngine : public bridge::EngineApi {
public:
    ScriptedEngine();

    records::DashboardSnapshot dashboard;
    std::vector<QString> calls;      // "control <action> <id>", "retry <id>", "retryLinks <policy> <id>"
    bool holdCommands = false;       // commands answer at release()
    std::optional<Outcome<QString>> revealAnswer;  // none: a failure
    std::vector<StreamPtr<TransferDetailSnapshot>> detailStreams;  // one per watch, in order

    // The transfer with `id`, added when missing.
    records::TransferTask& task(const std::string& id);
    // Sends the dashboard record on the dashboard stream (the next revision).
    void push();
    // Sends a detail record on the newest detail stream.
    void pushDetail(const records::TransferDetailSnapshot& detail);
    void closeDetails();
    void failDetails();
    void release();

    void initialize(Reply<Unit> done) override;
    void engineVersion(Reply<QString> done) override;
    void dashboardSnapshot(Reply<DashboardSnapshot> done) override;
    StreamPtr<DashboardSnapshot> watchDashboard() override;
    StreamPtr<TransferDetailSnapshot> watchTransferDetails(const QString& transferId) override;
    void startSend(const QString&, const QList<SelectedFileMetadata>&, SendContentType,
                   Reply<DashboardCommandResult> done) override;
    void decideIncoming(IncomingAction, ConflictPolicy, const QString&, Reply<DashboardCommandResult> done) override;
    void decideConflict(ConflictDecision, const QString&, Reply<DashboardCommandResult> done) override;
    void controlTransfer(TransferControlAction action, const QString& id, Reply<DashboardCommandResult> done) override;
    void retryTransfer(const QString& id, Reply<DashboardCommandResult> done) override;
    void retryTransferWithLinkPolicy(bool policy, const QString& id, Reply<DashboardCommandResult> done) override;
    void deleteTransferRecord(const QString& id, Reply<DashboardCommandResult> done) override;
    void clearTransferRecords(TransferDirection, Reply<DashboardCommandResult> done) override;
    void setAutoReceiveRule(const QString&, bool, Reply<DashboardCommandResult> done) override;
    void unblockDevice(const QString&, Reply<DashboardCommandResult> done) override;
    void addFallbackConnection(const QString&, Reply<DashboardCommandResult> done) override;
    void updateLocalDeviceDisplayName(const QString&, Reply<DashboardCommandResult> done) override;
    void refreshDashboard(Reply<DashboardCommandResult> done) override;
    void fallbackConnectionDetails(Reply<FallbackConnectionDetails> done) override;
    void clearPrivateCache(Reply<qint64> done) override;
    void textTransferPath(const QString&, Reply<QString> done) override;
    void transferRevealPath(const QString& id, Reply<QString> done) override;
    void notifyNetworkChanged(Reply<Unit> done) override;
    void notifyDiscoveryStatus(DiscoveryStatus, Reply<Unit> done) override;

private:
    void command(const QString& call, Reply<DashboardCommandResult> done);
    StreamPtr<DashboardSnapshot> m_dashboardStream;
    std::vector<std::function<void()>> m_pending;
};

// The shell as the page sees it: the controller, transient messages and the shell's reveal.
class ShellStub : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* controller READ controller CONSTANT)
public:
    explicit ShellStub(QObject* controller) : m_controller(controller) {}
    QObject* controller() const { return m_controller; }
    Q_INVOKABLE void showSnackBar(const QString& text) { messages << text; }
    Q_INVOKABLE void revealTransfer(const QString& id) { reveals << id; }
    QStringList messages;
    QStringList reveals;

private:
    QObject* m_controller;
};

// A gateway stand-in with the desktop gateway's revealPath.
class DesktopStub : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void revealPath(const QString& path) { revealed << path; }
    QStringList revealed;
};

// The controller over the scripted engine, started with the engine's first record.
struct ControllerFixture {
    ControllerFixture();
    ~ControllerFixture();
    ScriptedEngine engine;
    std::unique_ptr<files::FileSelectionGateway> files;
    std::unique_ptr<shell::AppShellController> controller;
    void start();
};

// The page's QML in an offscreen window, inside a page stack with one page under it.
class PageWindow {
public:
    PageWindow(Texts& texts, QObject* shell, QSize size = {1100, 760});
    ~PageWindow();
    // Pushes the details page for `id` and answers it.
    QQuickItem* open(const QString& id);
    QQuickItem* page() const;
    TransferDetailsState* state() const;
    int depth() const;
    QQuickItem* find(const QString& objectName) const;
    QList<QQuickItem*> findAll(const QString& objectName) const;
    QQuickItem* findVisible(const QString& objectName) const;
    void click(QQuickItem* item);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QQuickWindow* window() const { return m_view.get(); }
    QQuickView& view() { return *m_view; }
    QString focusName() const;

private:
    std::unique_ptr<QQuickView> m_view;
};

// Every QML warning about the details module fails the test that caused it.
QStringList& qmlWarnings();
void collectQmlWarnings();

}  // namespace pelvane::ui::details::testing
