#include <pelvane/app/app.hpp>
#include <pelvane/app/pelvane_app.hpp>

#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)

namespace pelvane::app {

void start(QQuickView& view, channels::Messenger& messenger) {
    auto* root = new PelvaneApp(view, messenger, &view);
    root->load();
}

}  // namespace pelvane::app
