// One QGuiApplication for every Settings test. By default offscreen with the software scene
// graph, the session tests left out; with PELVANE_SETTINGS_SESSION=1 only the session tests,
// in a private Xvfb with Qt WebEngine (the clipboard read back by another X client, the
// in-app web page).

#include "session.hpp"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <gtest/gtest.h>

#include <string>

#include "pelvane/testing/process_end.hpp"

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)

int main(int argc, char** argv) {
    const bool session = pelvane::ui::settings::testing::sessionMode();
    if (session) {
        pelvane::ui::settings::testing::startDisplay();
        if (pelvane::ui::settings::testing::displayProblem().empty()) {
            qputenv("QT_QPA_PLATFORM", "xcb");
            // Chromium's sandbox cannot start as root; only then is it turned off.
            if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
            if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").isEmpty())
                qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
        } else {
            // Nothing to show on: the session tests report it themselves.
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        QtWebEngineQuick::initialize();
    } else {
        if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Each mode runs its own tests only (listing included, so ctest discovers only these).
    std::string filter = ::testing::GTEST_FLAG(filter);
    if (session) {
        filter = "SettingsSession.*";
    } else {
        filter += filter.find('-') == std::string::npos ? "-SettingsSession.*" : ":SettingsSession.*";
    }
    ::testing::GTEST_FLAG(filter) = filter;
    const int result = RUN_ALL_TESTS();
    // The session's X server stops with a static object; the other tests' real engine keeps its
    // threads to the end, so their program ends without static destruction.
    if (!session) pelvane::test_support::end_test_process(result);
    return result;
}
