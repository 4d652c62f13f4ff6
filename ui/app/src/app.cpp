#include <pelvane/app/app.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/ui/details/page_hook.hpp>
#include <pelvane/ui/settings/settings_feature.hpp>

#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Pelvane_WebPlugin)

namespace pelvane::app {

void prepare() { QtWebEngineQuick::initialize(); }

void start(QQuickView& view, channels::Messenger& messenger) {
    auto* root = new PelvaneApp(view, messenger, &view);
    root->load();
    ui::details::attachDetailsPage(view);
    // The Settings tab and the dialogs the other tabs and the app bar open.
    ui::settings::attach(*root, view, messenger);
}

}  // namespace pelvane::app
