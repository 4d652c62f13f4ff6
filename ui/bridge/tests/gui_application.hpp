#pragma once
// The one application object of the client tests: a GUI application (the Qt Quick dialogs
// need one), offscreen unless the environment names a platform.

#include <QDeadlineTimer>
#include <QGuiApplication>

#include <functional>

inline QCoreApplication& client_test_application() {
    static int argc = 1;
    static char name[] = "pelvane-ui-client-tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QGuiApplication(argc, argv);
    }();
    return *instance;
}

// Runs the event loop until done() holds; false after the deadline.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    client_test_application();
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}
