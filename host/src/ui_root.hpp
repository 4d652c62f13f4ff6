#pragma once
// What the main window shows: the UI library's root in the program, a placeholder page in the
// probe (built without the UI library).

#include <QQuickView>

#include <pelvane/channels/messenger.hpp>

namespace pelvane::host {

// Before the QApplication exists: what the UI library needs set up first (its web page).
void prepareUiRoot();
void startUiRoot(QQuickView& view, channels::Messenger& messenger);
void startPlaceholder(QQuickView& view, channels::Messenger& messenger);

}  // namespace pelvane::host
