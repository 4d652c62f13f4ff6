// The in-app web page against a loopback HTTPS page, and the store update gate, in real
// windows under a private Xvfb (Qt WebEngine needs a display).

#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../core/updates/tests/test_support.hpp"
#include "web_pages.hpp"

// Static QML plugins have to be named in the program or the linker may drop them. The name is the
// module's URI with an underscore for the dot, followed by Plugin.
Q_IMPORT_QML_PLUGIN(Pelvane_WebPlugin)
Q_IMPORT_QML_PLUGIN(Pelvane_UpdatesPlugin)

namespace pelvane::ui::updates::testing {
namespace {

// A private Xvfb for the whole program, stopped at exit.
struct Display {
    // 0 means there is no child to stop. An empty problem means the display can be used; otherwise
    // it holds the reason that the tests report.
    pid_t pid = 0;
    std::string problem;

    Display() {
        // Xvfb picks a free display number itself and writes it into this pipe. Close-on-exec
        // keeps the original ends out of Xvfb; the copy that dup2 makes as descriptor 3 is the one
        // it inherits.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            problem = "no pipe";
            return;
        }
        // Taken before the fork so that the child can compare it with its own parent.
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Xvfb goes with this program, however it ends, and keeps none of its output.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal is sent only for a parent that dies after prctl(). If it died
            // before that, the child already has another parent and must leave by itself. _exit()
            // is used so that the copied process does not run this program's exit handlers.
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::dup2(fds[1], 3);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            // Back to 0, the value for no child, so that the destructor has nothing to signal.
            pid = 0;
            ::close(fds[0]);
            problem = "no process for Xvfb";
            return;
        }
        // Reads one line, for example "99", which becomes DISPLAY=":99". This process has already
        // closed its own write end; otherwise a child that ends without writing would leave the
        // read waiting for good instead of giving end of file and an empty number.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        // pid is kept here, so the destructor still collects the child even though no display came
        // up.
        if (number.empty()) {
            problem = "Xvfb is not installed or did not start";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    // The wait after the signal collects the exit status, so no zombie is left and Xvfb is gone
    // when this returns.
    ~Display() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Started by the first call and then shared, since a function's static object is built once and
// destroyed at normal exit.
Display& display() {
    static Display instance;
    return instance;
}

// Creates the one application on first use, or returns null when there is no display. The order is
// fixed: the environment is read during start-up, so it is set first, then Qt WebEngine is
// initialised, and only then is the application object made.
QGuiApplication* application() {
    static QGuiApplication* app = nullptr;
    if (app || !display().problem.empty()) return app;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Chromium's sandbox cannot start as root; only then is it turned off.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage", 0);
    // Must run before the QGuiApplication exists, as it sets up the sharing of OpenGL contexts.
    // The Chromium flags above are set without overwriting, so a value from the caller's
    // environment wins.
    QtWebEngineQuick::initialize();
    // Static because QGuiApplication keeps a reference to argc and the argv pointer for as long as
    // it lives.
    static int argc = 1;
    static char name[] = "pelvane-ui-web-tests";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
    return app;
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they are
// written in. Used in SetUp(), that also keeps the test body from running. A missing display is a
// failure under CI and a skip elsewhere.
#define REQUIRE_DISPLAY()                                                                \
    do {                                                                                 \
        if (!application()) {                                                            \
            if (underCi()) FAIL() << display().problem;                                  \
            GTEST_SKIP() << display().problem;                                           \
        }                                                                                \
    } while (false)

// Records what would open in the default browser.
class Opener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by its name, "open", through the meta-object system, so it has
    // to stay a slot taking one QUrl.
    void open(const QUrl& url) { urls << url; }
};

// Shows a piece of QML text in a real window. If the QML does not load, the test is marked as
// failed and root() and find() return null, so tests check root() before they go on.
class Window {
public:
    Window(const QByteArray& qml, const QVariantMap& properties, QObject* context = nullptr) {
        if (context) m_view.engine()->rootContext()->setContextProperty(QStringLiteral("testContext"), context);
        // Where the modules' qmldir files are, as the application root sets it.
        m_view.engine()->addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(m_view.engine());
        // The text is compiled from memory; the address only serves as its base for relative names
        // and in error messages.
        component.setData(qml, QUrl(QStringLiteral("qrc:/test/Main.qml")));
        if (!component.isReady()) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        // Initial properties are in place before the object is completed, so its bindings and
        // start-up code already see the url or the controller.
        m_root = component.createWithInitialProperties(properties);
        if (!m_root) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        m_view.setResizeMode(QQuickView::SizeRootObjectToView);
        m_view.setContent(QUrl(), &component, m_root);
        m_view.resize(900, 700);
        m_view.show();
        // Mouse and key events need a window that is really on the screen, hence the wait of up to
        // 30 seconds.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_view, 30000));
    }
    QQuickItem* root() const { return qobject_cast<QQuickItem*>(m_root); }
    QQuickItem* find(const char* name) const { return !m_root ? nullptr : m_root->findChild<QQuickItem*>(QString::fromLatin1(name)); }
    QQuickView& view() { return m_view; }
    // The click goes to the window at the item's centre, not to the item itself. Whatever lies on
    // top at that point receives it, and the gate tests depend on this.
    void click(QQuickItem* item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&m_view, Qt::LeftButton, {}, centre.toPoint());
    }

private:
    QQuickView m_view;
    QObject* m_root = nullptr;
};

// A property that does not exist also reads as false, since an invalid QVariant converts to false.
bool property(QObject* object, const char* name) { return object->property(name).toBool(); }

TEST(WebPage, LanguageAndAddresses) {
    // The old lang=de in the middle is removed and the new one goes to the end, while a and b keep
    // their order. In the next check the underscore of zh_Hans becomes a hyphen.
    const QUrl url(QStringLiteral("https://h/help/index.php?a=1&lang=de&b=2"));
    EXPECT_EQ(pelvane::ui::web::WebPages::withLanguage(url, QStringLiteral("fr")).toString(),
              QStringLiteral("https://h/help/index.php?a=1&b=2&lang=fr"));
    EXPECT_EQ(pelvane::ui::web::WebPages::withLanguage(QUrl(QStringLiteral("https://h/privacy/")), QStringLiteral("zh_Hans")).query(),
              QStringLiteral("lang=zh-Hans"));
    const pelvane::ui::web::WebPages pages({QStringLiteral("https://service.test:8443"), {}});
    EXPECT_EQ(pages.helpUrl().toString(), QStringLiteral("https://service.test:8443/help/index.php"));
    EXPECT_EQ(pages.privacyPolicyUrl().toString(), QStringLiteral("https://service.test:8443/privacy/"));
    // Scheme, host and port must all match the service. The next three lines change one of them
    // each: without 8443 the port is the https default, then the scheme is http, then the host is
    // another.
    EXPECT_TRUE(pages.allowsInPage(QUrl(QStringLiteral("https://service.test:8443/help/x"))));
    EXPECT_FALSE(pages.allowsInPage(QUrl(QStringLiteral("https://service.test/help/x"))));
    EXPECT_FALSE(pages.allowsInPage(QUrl(QStringLiteral("http://service.test:8443/help/x"))));
    EXPECT_FALSE(pages.allowsInPage(QUrl(QStringLiteral("https://other.test:8443/"))));
    EXPECT_FALSE(pages.allowsInPage(QUrl(QStringLiteral("file:///etc/passwd"))));
    // Here the address is on the service's own host and is still refused, because that host is the
    // .invalid one.
    const pelvane::ui::web::WebPages offline({QStringLiteral("https://pelvane.invalid"), {}});
    EXPECT_FALSE(offline.allowsInPage(QUrl(QStringLiteral("https://pelvane.invalid/privacy/"))));
}

class WebPageWindow : public ::testing::Test {
protected:
    // One service for the program: WebPages reads its address once per process.
    static FakeService& sharedService() {
        static FakeService instance;
        return instance;
    }
    void SetUp() override {
        REQUIRE_DISPLAY();
        REQUIRE_SERVICE(service);
        // The service is shared by all tests of the program, so a rule set by an earlier one would
        // still apply.
        service.clearRules();
        // Read once per process by WebPages: the fake service is the service.
        qputenv("PELVANE_SERVICE_URL", service.base().toUtf8());
        qputenv("PELVANE_SERVICE_CA_FILE", service.caFile().toUtf8());
        // From here on https links that leave the page reach the opener instead of a browser. The
        // opener belongs to the fixture, so TearDown() has to remove the handler before it is
        // destroyed.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &opener, "open");
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    // The language is always replaced by French, which is why a path with lang=de must reach the
    // service as lang=fr.
    std::unique_ptr<Window> open(const QString& path) {
        const QUrl url = pelvane::ui::web::WebPages::withLanguage(QUrl(service.base() + path), QStringLiteral("fr"));
        return std::make_unique<Window>(
            "import QtQuick\nimport Pelvane.Web\nWebPage { title: \"Guide\"; failureMessage: \"Could not open\" }",
            QVariantMap{{QStringLiteral("url"), url}});
    }

    FakeService& service = sharedService();
    Opener opener;
};

TEST_F(WebPageWindow, LoadsWithTheLanguageAndKeepsOtherHostsOut) {
    auto window = open(QStringLiteral("/help/index.php?a=1&lang=de"));
    QQuickItem* page = window->root();
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitFor([&] { return !property(page, "loading"); }));
    EXPECT_FALSE(property(page, "failed"));
    const auto requests = service.requests("/help/index.php");
    ASSERT_FALSE(requests.empty());
    // back() is the latest request for this path; earlier tests may have left others in the shared
    // service.
    EXPECT_EQ(requests.back()["query"], "a=1&lang=fr");
    EXPECT_FALSE(window->find("progressBar")->isVisible());

    // A link to another host opens outside; the page stays where it is.
    QObject* view = window->find("webView");
    const QUrl before = view->property("url").toUrl();
    QMetaObject::invokeMethod(view, "runJavaScript", Q_ARG(QString, QStringLiteral("document.getElementById('away').click()")));
    ASSERT_TRUE(waitFor([&] { return !opener.urls.isEmpty(); }));
    EXPECT_EQ(opener.urls.front(), QUrl(QStringLiteral("https://example.invalid/away")));
    // A wrong navigation inside the page would need a moment to show, so the address is compared
    // only after a pause.
    QTest::qWait(300);
    EXPECT_EQ(view->property("url").toUrl(), before);
    // A link on the service host stays in the page.
    QMetaObject::invokeMethod(view, "runJavaScript", Q_ARG(QString, QStringLiteral("document.getElementById('inside').click()")));
    ASSERT_TRUE(waitFor([&] { return !service.requests("/help/other.html").empty(); }));
    EXPECT_EQ(opener.urls.size(), 1);

    // Escape leaves the page.
    QSignalSpy closed(page, SIGNAL(closed()));
    // Gives the keyboard to the page itself, since the web view may be holding the focus after the
    // clicks.
    page->forceActiveFocus();
    QTest::keyClick(&window->view(), Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 1);
}

TEST_F(WebPageWindow, AFailedLoadShowsTheMessageAndRetries) {
    // Makes the request fail at the connection, so that there is no response to display.
    service.setRule("/help/index.php", {{"close", true}});
    auto window = open(QStringLiteral("/help/index.php"));
    QQuickItem* page = window->root();
    ASSERT_TRUE(waitFor([&] { return property(page, "failed"); }));
    EXPECT_FALSE(property(page, "loading"));
    EXPECT_TRUE(window->find("failureLabel")->isVisible());
    EXPECT_FALSE(window->find("webView")->isVisible());
    EXPECT_EQ(window->find("failureLabel")->property("text").toString(), QStringLiteral("Could not open"));

    // The rule has to go before the click, or the retry would run into the same failure.
    service.clearRules();
    window->click(window->find("retryButton"));
    // Checked without waiting: the click itself must put the page back into loading and show the
    // bar.
    EXPECT_TRUE(property(page, "loading"));
    EXPECT_TRUE(window->find("progressBar")->isVisible());
    ASSERT_TRUE(waitFor([&] { return !property(page, "loading"); }));
    EXPECT_FALSE(property(page, "failed"));
    EXPECT_TRUE(window->find("webView")->isVisible());

    // The back button leaves too.
    QSignalSpy closed(page, SIGNAL(closed()));
    window->click(window->find("backButton"));
    EXPECT_EQ(closed.count(), 1);
}

// ---- the store update gate ----

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        host = std::make_unique<DesktopHost>(messenger);
    }
    // Builds a controller whose surroundings are all replaced by the fixture. The callbacks hold
    // the fixture's this, so the controller must not outlive the test.
    std::unique_ptr<UpdateController> controller(UpdateChannel channel) {
        UpdateController::Options options;
        options.ui = &messenger.ui();
        options.supportDirectory = [path = dir.path()] { return path; };
        // Without the check at launch, notices are fetched only when a test calls check(), after
        // it has set its reply.
        options.launchCheck = false;
        options.service = ServiceEndpoint{QStringLiteral("https://service.test"), {}};
        options.executablePath = [] { return QStringLiteral("/nonexistent/pelvane"); };
        options.resolveChannel = [channel](const VersionReply&) { return std::optional(channel); };
        // Only the notice request gets the test's reply; any other address is answered with an
        // empty body.
        options.fetch = [this](const QUrl& url, const QByteArray&, UpdateController::FetchDone done) {
            if (url.path().endsWith(QLatin1String("notice.php"))) return done(reply);
            done(QByteArray());
        };
        options.openUrl = [this](const QUrl& url) {
            opened << url.toString();
            // Each attempt to open uses up one prepared result, and with none left it counts as
            // failed.
            return !openResults.isEmpty() && openResults.takeFirst();
        };
        auto c = std::make_unique<UpdateController>(options);
        EXPECT_TRUE(await([&](auto done) { c->initialize(done); }));
        return c;
    }
    void check(UpdateController& c) { ASSERT_TRUE(await([&](auto done) { c.check(false, false, done); })); }

    // The button covers 200 by 60 at the top left, so (100, 30) is its middle. The remembered text
    // is empty in a newly made button, which tells the tests whether the old one was kept.
    static constexpr const char* kQml = R"(
import QtQuick
import QtQuick.Controls
import Pelvane.Updates
StoreUpdateGate {
    id: gate
    property int clicks: 0
    Button {
        objectName: "contentButton"
        property string remembered: ""
        text: "Send"
        width: 200; height: 60
        onClicked: gate.clicks += 1
    }
})";

    QTemporaryDir dir;
    channels::Messenger messenger;
    std::unique_ptr<DesktopHost> host;
    std::optional<QByteArray> reply;
    QStringList opened;
    QList<bool> openResults;
    pelvane::ui::l10n::AppStrings strings;
};

// A null message leaves its field out altogether, which is different from an empty one. The
// message goes into the JSON as it is, so it must not contain quotes or backslashes.
QByteArray requiredNotice(const char* message) {
    QByteArray text = R"({"LatestVer":"2.0.0","LatestVerCode":20,"UpgradeVerCode":20,"UpgradeSilenceDay":3,"ForceUpgradeCode":15)";
    if (message) text += QByteArray(R"(,"ForceUpgradeMessage":")") + message + "\"";
    return text + "}";
}

TEST_F(Gate, BlocksAStoreInstallUntilTheDemandEnds) {
    // Declared before the window, so it is destroyed after it: the QML holds a plain pointer to
    // the controller.
    auto updates = controller(UpdateChannel::macAppStore);
    Window window(kQml, {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(updates.get())},
                         {QStringLiteral("strings"), QVariant::fromValue<QObject*>(&strings)}});
    QQuickItem* gate = window.root();
    ASSERT_TRUE(gate);
    QQuickItem* button = window.find("contentButton");
    button->setProperty("remembered", QStringLiteral("state kept"));
    // A click that works before the gate closes, so the unchanged count later is due to the gate.
    window.click(button);
    EXPECT_EQ(gate->property("clicks").toInt(), 1);

    reply = requiredNotice("Please update now");
    check(*updates);
    ASSERT_TRUE(waitFor([&] { return property(gate, "blocked"); }));
    QTest::qWait(50);
    // Nothing below takes a click, focus or an accessibility reader.
    window.click(window.find("forceTitle"));
    QTest::mouseClick(&window.view(), Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_EQ(gate->property("clicks").toInt(), 1);
    button->forceActiveFocus();
    EXPECT_FALSE(button->hasActiveFocus());
    EXPECT_FALSE(window.find("gateContent")->isVisible());
    EXPECT_FALSE(window.find("gateContent")->isEnabled());
    // Walks the whole accessibility tree from the window down, looking for the button's name. A
    // missing node counts as not found.
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&window.view());
    std::function<bool(QAccessibleInterface*)> mentionsSend = [&](QAccessibleInterface* node) {
        if (!node) return false;
        if (node->text(QAccessible::Name) == QLatin1String("Send")) return true;
        for (int i = 0; i < node->childCount(); ++i)
            if (mentionsSend(node->child(i))) return true;
        return false;
    };
    EXPECT_FALSE(mentionsSend(tree));

    QQuickItem* title = window.find("forceTitle");
    ASSERT_TRUE(title);
    // The 2.0.0 is the LatestVer of the notice.
    EXPECT_EQ(title->property("text").toString(), strings.updateRequired() + QStringLiteral(" · 2.0.0"));
    EXPECT_EQ(window.find("forceBody")->property("text").toString(), QStringLiteral("Please update now"));
    EXPECT_FALSE(window.find("forceFailure")->isVisible());

    // The one button by keyboard: nothing opens, the failure shows; the https link opens next.
    QQuickItem* store = window.find("goToStoreButton");
    // One press makes up to two attempts, first the store's own scheme and then https. Both fail
    // here, so both addresses are recorded and the failure shows.
    openResults = {false, false};
    store->forceActiveFocus();
    // Tab must bring the focus back to the same button, as nothing else in the blocked window may
    // take it.
    QTest::keyClick(&window.view(), Qt::Key_Tab);
    EXPECT_TRUE(store->hasActiveFocus());
    QTest::keyClick(&window.view(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return window.find("forceFailure")->isVisible(); }));
    EXPECT_EQ(opened, (QStringList{QStringLiteral("macappstore://apps.apple.com/app/id1000000000"),
                                   QStringLiteral("https://apps.apple.com/app/id1000000000")}));
    // Now the second attempt succeeds, which removes the failure text. Two more attempts make four
    // in all.
    openResults = {false, true};
    QTest::keyClick(&window.view(), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !window.find("forceFailure")->isVisible(); }));
    EXPECT_EQ(opened.size(), 4);

    // A check without the demand: the same content, usable again.
    reply = QByteArray();
    check(*updates);
    ASSERT_TRUE(waitFor([&] { return !property(gate, "blocked"); }));
    // The same pointer and the remembered text show that the content was only hidden, not
    // destroyed and rebuilt.
    EXPECT_EQ(window.find("contentButton"), button);
    EXPECT_EQ(button->property("remembered").toString(), QStringLiteral("state kept"));
    window.click(button);
    EXPECT_EQ(gate->property("clicks").toInt(), 2);
}

TEST_F(Gate, TheCatalogueBodyWithoutAMessageAndNoGateOnWebsites) {
    auto store = controller(UpdateChannel::iosAppStore);
    Window window(kQml, {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(store.get())},
                         {QStringLiteral("strings"), QVariant::fromValue<QObject*>(&strings)}});
    reply = requiredNotice(nullptr);
    check(*store);
    ASSERT_TRUE(waitFor([&] { return property(window.root(), "blocked"); }));
    EXPECT_EQ(window.find("forceBody")->property("text").toString(), strings.updateRequiredBody());

    // The reply still demands the update. The website controllers report it as required too, but
    // the gate stays open and the click reaches the button.
    for (const auto channel : {UpdateChannel::macWebsite, UpdateChannel::linuxWebsite}) {
        auto website = controller(channel);
        Window open(kQml, {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(website.get())},
                           {QStringLiteral("strings"), QVariant::fromValue<QObject*>(&strings)}});
        check(*website);
        EXPECT_EQ(website->actionText(), QStringLiteral("required"));
        EXPECT_FALSE(property(open.root(), "blocked"));
        open.click(open.find("contentButton"));
        EXPECT_EQ(open.root()->property("clicks").toInt(), 1);
    }
}

}  // namespace
}  // namespace pelvane::ui::updates::testing

#include "web_test.moc"
