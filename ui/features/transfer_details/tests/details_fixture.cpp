/*
 * Lets tests drive the transfer details page against a scripted engine, in a real window and
 * without a network. Tests edit the engine's dashboard record and push it, or push detail
 * snapshots to the newest detail stream; commands are logged as strings and answered with the
 * current dashboard. Engine replies arrive from the event loop and not inside the call, so a test
 * must run spinUntil() or settle() before it looks at results. The controller fixture connects
 * engine and shell controller, and the window hosts the page in a StackView.
 */
#include "details_fixture.hpp"

#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/app/quick_items.hpp>
#include <pelvane/ui/bridge/record_mapping.hpp>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTest>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

namespace pelvane::ui::details::testing {

// Runs the event loop until the condition holds or the time is up. The condition is tested before
// the deadline, so one that already holds succeeds even with ms = 0.
bool spinUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Gives the event loop a fixed number of turns without checking for a result. Several turns matter
// when one queued reply queues another; use spinUntil() where there is a condition to wait for.
void settle(int turns) {
    for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One list for the whole process, created on first use. It is returned by reference, so a test can
// clear what earlier tests left in it.
QStringList& qmlWarnings() {
    static QStringList warnings;
    return warnings;
}

namespace {
// The handler that was active before, kept so that messages still reach the normal output.
QtMessageHandler previous_handler = nullptr;
void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Keeps warnings and worse that mention the application's own QML; the rest is only passed on.
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QStringLiteral("qrc:/Pelvane")))
        qmlWarnings().push_back(message);
    if (previous_handler) previous_handler(type, context, message);
}
}  // namespace

void collectQmlWarnings() {
    // The static makes the installation happen once. A second one would return collect itself as
    // the previous handler, and each message would then recurse without end.
    static const bool installed = [] {
        previous_handler = qInstallMessageHandler(collect);
        return true;
    }();
    (void)installed;
}

// The locale is fixed to English so that expected texts do not depend on the machine. The strings
// come first because the presentation object is built on them.
Texts::Texts() {
    strings = std::make_unique<l10n::AppStrings>();
    strings->setLocale(QStringLiteral("en"));
    theme = std::make_unique<app::Theme>();
    presentation = std::make_unique<app::PresentationObject>(*strings, nullptr);
}
Texts::~Texts() = default;

// A task that sends one file. The reported and the transferred bytes both take the same argument;
// a test that needs them to differ must set them afterwards.
records::TransferTask wireTask(const std::string& id, records::TransferTaskStatus status, std::uint64_t total,
                            std::uint64_t transferred, std::uint64_t rate) {
    records::TransferTask t;
    t.transfer_id = id;
    t.peer_name = "Studio Mac";
    t.peer_id = "0123456789abcdef0123456789abcdef";
    t.path = "photo.jpg";
    t.item_count = 1;
    t.direction = records::TransferDirection::send;
    t.status = status;
    t.total_bytes = total;
    t.reported_bytes = transferred;
    t.transferred_bytes = transferred;
    t.bytes_per_second = rate;
    return t;
}

records::TransferDetailItem wireItem(const std::string& name, records::TransferDetailItemStatus status, std::uint64_t total,
                                  std::uint64_t transferred) {
    records::TransferDetailItem i;
    i.name = name;
    i.total_files = 1;
    i.total_bytes = total;
    i.transferred_bytes = transferred;
    i.status = status;
    return i;
}

// The totals include the omitted items but the status counters do not: three items with seven
// omitted give an item count of 10, while the counters add up to at most 3.
records::TransferDetailSnapshot wireDetail(const std::string& id, std::vector<records::TransferDetailItem> items,
                                        std::uint32_t omitted) {
    records::TransferDetailSnapshot d;
    d.transfer_id = id;
    d.peer_name = "Studio Mac";
    d.item_count = items.size() + omitted;
    d.file_count = d.item_count;
    for (const auto& i : items) {
        if (i.status == records::TransferDetailItemStatus::completed) ++d.completed_items;
        if (i.status == records::TransferDetailItemStatus::transferring) ++d.active_items;
        if (i.status == records::TransferDetailItemStatus::waiting) ++d.waiting_items;
    }
    // The move must come after the size and the statuses have been read, because it empties the
    // argument.
    d.items = std::move(items);
    d.omitted_items = omitted;
    return d;
}

// Wraps the task in a snapshot to send it through the bridge's own mapping, so tests compare
// against what the application would receive.
TransferTask mapped(const records::TransferTask& task) {
    records::DashboardSnapshot s;
    s.transfers.push_back(task);
    return bridge::mapSnapshot(s).transfers.front();
}

namespace {
// A zero timer runs the function in a later turn of the event loop, so a caller never sees its
// reply before its own call has returned.
void later(std::function<void()> f) { QTimer::singleShot(0, [f = std::move(f)] { f(); }); }
}  // namespace

ScriptedEngine::ScriptedEngine() {
    dashboard.revision = 1;
    dashboard.discovery_status = records::DiscoveryStatus::ready;
    dashboard.local_device_id = "00112233445566778899aabbccddeeff";
    dashboard.local_display_name = "Test desk";
    dashboard.listener_port = 40123;
}

// Finds the task or adds one in the preparing state, so tests can set up and change tasks the same
// way. The reference points into the dashboard's list; finish with it before asking for another
// id, since adding a task may move the elements.
records::TransferTask& ScriptedEngine::task(const std::string& id) {
    for (auto& t : dashboard.transfers)
        if (t.transfer_id == id) return t;
    dashboard.transfers.push_back(wireTask(id, records::TransferTaskStatus::preparing));
    return dashboard.transfers.back();
}

// Raises the revision even when nobody is watching, so the next snapshot to be delivered is still
// newer than the last.
void ScriptedEngine::push() {
    dashboard.revision += 1;
    if (m_dashboardStream && !m_dashboardStream->cancelled()) m_dashboardStream->push(bridge::mapSnapshot(dashboard));
}

// Only the newest detail stream receives the snapshot; before the first watch it is dropped.
void ScriptedEngine::pushDetail(const records::TransferDetailSnapshot& detail) {
    if (!detailStreams.empty()) detailStreams.back()->push(bridge::mapDetailSnapshot(detail));
}
void ScriptedEngine::closeDetails() {
    if (!detailStreams.empty()) detailStreams.back()->close();
}
// Ends the stream with a streamClosed failure, where closeDetails() ends it normally, so tests can
// tell the two paths apart.
void ScriptedEngine::failDetails() {
    if (!detailStreams.empty()) detailStreams.back()->fail(Failure{Failure::Kind::streamClosed, {}, {}, {}});
}

void ScriptedEngine::release() {
    // The list is taken out before the answers run. An answer that leads to another held command
    // then adds to m_pending, not to the list being walked, and that command waits for the next
    // release().
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& p : pending) p();
}

void ScriptedEngine::initialize(Reply<Unit> done) { later([done] { done(Unit{}); }); }
void ScriptedEngine::engineVersion(Reply<QString> done) { later([done] { done(QString("test-1")); }); }
void ScriptedEngine::dashboardSnapshot(Reply<DashboardSnapshot> done) {
    // The dashboard is mapped when the reply runs, so edits made after the call are included. The
    // engine has to be alive at that point.
    later([this, done] { done(bridge::mapSnapshot(dashboard)); });
}
StreamPtr<DashboardSnapshot> ScriptedEngine::watchDashboard() {
    // A new watch replaces the previous stream, and push() reaches only the latest.
    m_dashboardStream = std::make_shared<Stream<DashboardSnapshot>>();
    return m_dashboardStream;
}
// The id is ignored. Each watch adds a stream and the older ones are kept, so a test can see how
// often the page subscribed.
StreamPtr<TransferDetailSnapshot> ScriptedEngine::watchTransferDetails(const QString&) {
    detailStreams.push_back(std::make_shared<Stream<TransferDetailSnapshot>>());
    return detailStreams.back();
}

// Logs the call at once and answers later. With holdCommands set the answer waits for release(),
// which lets a test look at the page while a command is pending.
void ScriptedEngine::command(const QString& call, Reply<DashboardCommandResult> done) {
    calls.push_back(call);
    // Revision and snapshot are taken when the answer runs. The command itself changes no task, so
    // a test that expects an effect must edit the dashboard before then.
    auto answer = [this, done] {
        dashboard.revision += 1;
        records::DashboardCommandResult r;
        r.snapshot = dashboard;
        done(bridge::mapResult(r));
    };
    if (holdCommands)
        m_pending.push_back(answer);
    else
        later(answer);
}

void ScriptedEngine::startSend(const QString&, const QList<SelectedFileMetadata>&, SendContentType,
                               Reply<DashboardCommandResult> done) {
    command("startSend", done);
}
void ScriptedEngine::decideIncoming(IncomingAction, ConflictPolicy, const QString& id, Reply<DashboardCommandResult> done) {
    command("decide " + id, done);
}
void ScriptedEngine::decideConflict(ConflictDecision, const QString& id, Reply<DashboardCommandResult> done) {
    command("conflict " + id, done);
}
void ScriptedEngine::controlTransfer(TransferControlAction action, const QString& id, Reply<DashboardCommandResult> done) {
    // Indexed by the enum's value, so this order must match TransferControlAction. Pausing task t1
    // is logged as "control pause t1".
    static const char* names[] = {"pause", "resume", "cancel"};
    command(QString("control %1 %2").arg(names[int(action)], id), done);
}
void ScriptedEngine::retryTransfer(const QString& id, Reply<DashboardCommandResult> done) { command("retry " + id, done); }
void ScriptedEngine::retryTransferWithLinkPolicy(bool policy, const QString& id, Reply<DashboardCommandResult> done) {
    // The flag is logged as a word: true gives "retryLinks compress t1" and false "retryLinks skip
    // t1" for task t1.
    command(QString("retryLinks %1 %2").arg(policy ? "compress" : "skip", id), done);
}
void ScriptedEngine::deleteTransferRecord(const QString& id, Reply<DashboardCommandResult> done) { command("delete " + id, done); }
void ScriptedEngine::clearTransferRecords(TransferDirection, Reply<DashboardCommandResult> done) { command("clear", done); }
void ScriptedEngine::setAutoReceiveRule(const QString&, bool, Reply<DashboardCommandResult> done) { command("rule", done); }
void ScriptedEngine::unblockDevice(const QString&, Reply<DashboardCommandResult> done) { command("unblock", done); }
void ScriptedEngine::addFallbackConnection(const QString&, Reply<DashboardCommandResult> done) { command("add", done); }
void ScriptedEngine::updateLocalDeviceDisplayName(const QString&, Reply<DashboardCommandResult> done) {
    command("rename", done);
}
void ScriptedEngine::refreshDashboard(Reply<DashboardCommandResult> done) { command("refresh", done); }
void ScriptedEngine::fallbackConnectionDetails(Reply<FallbackConnectionDetails> done) {
    later([done] { done(Failure::stateError("none")); });
}
void ScriptedEngine::clearPrivateCache(Reply<qint64> done) { later([done] { done(qint64(0)); }); }
void ScriptedEngine::textTransferPath(const QString&, Reply<QString> done) {
    later([done] { done(Failure::stateError("none")); });
}
void ScriptedEngine::transferRevealPath(const QString& id, Reply<QString> done) {
    // Logged directly and not through command(), so holdCommands does not delay it and no revision
    // is used up. Until a test sets revealAnswer, the reply is a failure.
    calls.push_back("revealPath " + id);
    later([this, done] { done(revealAnswer.value_or(Outcome<QString>(Failure::stateError("no path")))); });
}
void ScriptedEngine::notifyNetworkChanged(Reply<Unit> done) { later([done] { done(Unit{}); }); }
void ScriptedEngine::notifyDiscoveryStatus(DiscoveryStatus, Reply<Unit> done) { later([done] { done(Unit{}); }); }

namespace {
// A file gateway for tests that pick no files. It replies inside the call, unlike the engine.
// Picking a directory succeeds with an empty optional instead of failing, and prepareForSend()
// hands the entries back unchanged.
class NoFiles : public files::FileSelectionGateway {
public:
    void selectFiles(Reply<QList<SelectedFileMetadata>> done) override { done(Failure::stateError("none")); }
    void selectMedia(Reply<QList<SelectedFileMetadata>> done) override { done(Failure::stateError("none")); }
    void selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> done) override {
        done(std::optional<QList<SelectedFileMetadata>>());
    }
    void prepareForSend(const QList<SelectedFileMetadata>& entries, Reply<QList<SelectedFileMetadata>> done) override {
        done(entries);
    }
};
}  // namespace

// The controller is given the engine and the gateway by reference, so both must exist before it
// and outlive it.
ControllerFixture::ControllerFixture() : files(std::make_unique<NoFiles>()) {
    controller = std::make_unique<shell::AppShellController>(engine, *files);
}
// The controller is shut down while the engine and the gateway still exist.
ControllerFixture::~ControllerFixture() { controller->dispose(); }

// A failed ASSERT leaves only this function, so the calling test carries on unless it checks for a
// fatal failure itself.
void ControllerFixture::start() {
    bool done = false;
    controller->initialize([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(controller->hasSnapshot());
}

// ---- the page in a window ----

namespace {
// A plain home item lies below the page, so leaving the page has somewhere to go. The immediate
// push skips the transition, which makes the page current as soon as openDetails() returns.
constexpr char kHostQml[] = R"(
import QtQuick
import QtQuick.Controls
import Pelvane.TransferDetails

StackView {
    id: stack
    objectName: "stack"
    initialItem: Item { objectName: "home" }
    Component { id: details; TransferDetailsPage {} }
    function openDetails(id) { return push(details, {transferId: id}, StackView.Immediate) }
}
)";
}  // namespace

// The order matters: warnings are collected before any QML loads, the style is set before the
// controls are imported, and the runtime objects are registered before the component that uses
// them is created.
PageWindow::PageWindow(Texts& texts, QObject* shell, QSize size) {
    collectQmlWarnings();
    static const bool styled = [] {
        // Qt Quick Controls takes its style once per process, before its first import, so later
        // windows skip this.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        return true;
    }();
    (void)styled;
    app::LinearProgress::installAccessibility();
    m_view = std::make_unique<QQuickView>();
    app::registerRuntime(*m_view->engine(), {texts.strings.get(), texts.theme.get(), texts.presentation.get(), shell});
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(size);
    QQmlComponent component(m_view->engine());
    // The address only gives the inline source a name. Its prefix matches the filter in collect(),
    // so warnings from the host itself are caught too.
    component.setData(kHostQml, QUrl(QStringLiteral("qrc:/Pelvane/TransferDetails/tests/Host.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (!root) {
        ADD_FAILURE() << component.errorString().toStdString();
        return;
    }
    m_view->setContent(component.url(), &component, root);
    m_view->show();
    // Input and focus need a window that is really on screen, so the constructor waits for that.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
}

PageWindow::~PageWindow() {
    // The view goes first, and the events its destruction leaves behind are then handled here
    // instead of in the next test.
    m_view.reset();
    settle();
}

QQuickItem* PageWindow::open(const QString& id) {
    QVariant page;
    // A function declared in QML takes and returns QVariant when called through the meta-object,
    // hence the wrapped id and result.
    QMetaObject::invokeMethod(m_view->rootObject(), "openDetails", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, id));
    settle();
    return qobject_cast<QQuickItem*>(page.value<QObject*>());
}

QQuickItem* PageWindow::page() const {
    return qobject_cast<QQuickItem*>(m_view->rootObject()->property("currentItem").value<QObject*>());
}

TransferDetailsState* PageWindow::state() const {
    QQuickItem* p = page();
    // The home item has the string property `state` of every Item, which does not convert to this
    // pointer, so the result is null there too.
    return p ? p->property("state").value<TransferDetailsState*>() : nullptr;
}

// 1 with only the home item, 2 once the page is open.
int PageWindow::depth() const { return m_view->rootObject()->property("depth").toInt(); }

namespace {
// Items by name; a popup (a dialog) answers by its own item.
void collect_items(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (!item) return;
    QObject* owner = item->parent();
    // The item of a popup has the popup as its QObject parent, which is neither its visual parent
    // nor an item. The name set in QML sits on that popup, so it is compared as well.
    const bool popup_item = owner && owner != item->parentItem() && !qobject_cast<QQuickItem*>(owner);
    if (item->objectName() == name || (popup_item && owner->objectName() == name)) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collect_items(child, name, out);
}
}  // namespace

QList<QQuickItem*> PageWindow::findAll(const QString& objectName) const {
    QList<QQuickItem*> out;
    // The search starts at the window's content item and not at the root object, because open
    // popups are shown in an overlay beside the root.
    collect_items(m_view->contentItem(), objectName, out);
    return out;
}

// Takes the first match with parents before children, whether or not it is visible; findVisible()
// skips hidden ones.
QQuickItem* PageWindow::find(const QString& objectName) const {
    const auto all = findAll(objectName);
    return all.isEmpty() ? nullptr : all.front();
}

QQuickItem* PageWindow::findVisible(const QString& objectName) const {
    for (QQuickItem* item : findAll(objectName))
        if (item->isVisible()) return item;
    return nullptr;
}

void PageWindow::click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    // A bar that has just changed its buttons lays them out at the next polish; until then a
    // new button may still sit where its neighbour will be.
    ASSERT_TRUE(QQuickTest::qWaitForPolish(m_view.get(), 30000));
    // The position is worked out only after the polish, when the layout is final. The click goes
    // to the window at that point, so an item covering the centre would receive it instead.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(m_view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void PageWindow::key(int key, Qt::KeyboardModifiers modifiers) {
    // The key goes to the window, which passes it to whatever has focus, so focus must be set
    // beforehand.
    QTest::keyClick(m_view.get(), Qt::Key(key), modifiers);
    settle();
}

QString PageWindow::focusName() const {
    QQuickItem* item = m_view->activeFocusItem();
    // An empty result means either that nothing has focus or that the focused item has no object
    // name.
    return item ? item->objectName() : QString();
}

}  // namespace pelvane::ui::details::testing
