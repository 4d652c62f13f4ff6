import QtQuick
import QtQuick.Controls
import Pelvane.Runtime
import Pelvane.Web

// One of the service's pages over the whole window, until the user leaves it. A dialog, so
// assistive technology reads it by its title; the page draws the title itself.
Dialog {
    id: popup
    property url url
    property string failureMessage
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    padding: 0
    header: null
    footer: null
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    onOpened: page.forceActiveFocus()
    onClosed: destroy()
    contentItem: WebPage {
        id: page
        objectName: "settings-web-page"
        url: popup.url
        title: popup.title
        failureMessage: popup.failureMessage
        retryText: AppStrings.retry
        onClosed: popup.close()
    }
}
