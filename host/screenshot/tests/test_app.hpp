#pragma once
// The QApplication the screenshot tests share; test_main.cpp makes it for the whole run, so it
// ends before Qt's own statics do.

#include <pelvane/host/screenshot/annotation_model.hpp>

#include <QApplication>

namespace pelvane::host::screenshot::testing {

inline QApplication& application() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

// The palette's first colour, the one most tests draw with.
inline const QColor red = AnnotationColor::palette()[0];

}  // namespace pelvane::host::screenshot::testing
