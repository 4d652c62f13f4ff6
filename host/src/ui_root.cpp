/*
 * Picks at build time what fills the main window: calls go to the UI library when
 * PELVANE_HOST_WITH_APP is set; otherwise preparation does nothing and the placeholder page is
 * loaded.
 */
#include "ui_root.hpp"

#include <QUrl>

#if PELVANE_HOST_WITH_APP
#include <pelvane/app/app.hpp>
#endif

namespace pelvane::host {

void startPlaceholder(QQuickView& view, channels::Messenger& /*messenger*/) {
  view.setSource(QUrl(QStringLiteral("qrc:/pelvane-host/Placeholder.qml")));
}

void prepareUiRoot() {
#if PELVANE_HOST_WITH_APP
  pelvane::app::prepare();
#endif
}

void startUiRoot(QQuickView& view, channels::Messenger& messenger) {
#if PELVANE_HOST_WITH_APP
  pelvane::app::start(view, messenger);
#else
  startPlaceholder(view, messenger);
#endif
}

}  // namespace pelvane::host
