#pragma once
// The one QApplication the screenshot tests need (widgets, fonts, the event loop).

#include <QApplication>

namespace pelvane::host::screenshot::testing {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "pelvane-screenshot-test";
    static char* argv[] = {name, nullptr};
    static QApplication instance(argc, argv);
    return instance;
}

}  // namespace pelvane::host::screenshot::testing
