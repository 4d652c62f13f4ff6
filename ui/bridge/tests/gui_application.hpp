#pragma once
// The one application object of the client tests: a GUI application (the Qt Quick dialogs
// need one), offscreen unless the environment names a platform.

#include <QGuiApplication>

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
