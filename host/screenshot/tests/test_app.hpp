#pragma once
// The QApplication the screenshot tests share; test_main.cpp makes it for the whole run, so it
// ends before Qt's own statics do.

#include <QApplication>

namespace pelvane::host::screenshot::testing {

inline QApplication& application() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

}  // namespace pelvane::host::screenshot::testing
