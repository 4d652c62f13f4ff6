// One QGuiApplication for every details test: offscreen, software scene graph.

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

// Refers to each statically linked plugin's symbol, so the linker keeps it.
Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Pelvane_TransferDetailsPlugin)

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Must precede the QGuiApplication constructor, which picks the platform plugin; a non-empty
    // value already set wins.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
