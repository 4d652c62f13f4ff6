#pragma once
// The one QCoreApplication a UI test program needs for signals, timers and the event loop.

#include <QCoreApplication>

namespace pelvane::ui::testing {

inline QCoreApplication& core_application() {
    static int argc = 1;
    static char name[] = "pelvane-ui-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

}  // namespace pelvane::ui::testing
