/*
 * Loads the details page's QML component from the built-in resources and hands it to a view's root
 * item through its detailsPage property.
 */
#include <pelvane/ui/details/page_hook.hpp>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

namespace pelvane::ui::details {

void attachDetailsPage(QQuickView& view) {
    QQuickItem* root = view.rootObject();
    if (!root) return;
    auto* page = new QQmlComponent(view.engine(), QUrl(QStringLiteral("qrc:/Pelvane/TransferDetails/qml/TransferDetailsPage.qml")),
                                   QQmlComponent::PreferSynchronous, root);
    // After a load error the message is logged and the property stays unset.
    if (page->isError()) {
        qWarning().noquote() << page->errorString();
        return;
    }
    root->setProperty("detailsPage", QVariant::fromValue(page));
}

}  // namespace pelvane::ui::details
