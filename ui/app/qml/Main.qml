import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pelvane.Runtime

// The application frame around the shell page: theme, locale direction, the page stack for
// pages the shell opens (the transfer details page plugs in through `detailsPage`, the
// Settings tab through `settingsPage`), and the transient messages.
Rectangle {
    id: root
    objectName: "pelvaneApp"
    // Pages other parts add: a Component with a `transferId` property, and the Settings tab.
    property Component detailsPage: null
    property Component settingsPage: null

    color: Theme.background
    LayoutMirroring.enabled: AppStrings.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.brand
    Material.primary: Theme.brand
    Material.background: Theme.background
    Material.foreground: Theme.textPrimary
    font.pixelSize: 14

    StackView {
        id: pages
        objectName: "pageStack"
        anchors.fill: parent
        initialItem: AppShellPage {
            id: shellPage
            settingsPage: root.settingsPage
            snackBars: snackBars
        }
    }

    Connections {
        target: Shell
        function onDetailsRequested(transferId) {
            if (!root.detailsPage) {
                Shell.detailsClosed(transferId)
                return
            }
            const page = pages.push(root.detailsPage, {transferId: transferId})
            page.StackView.removed.connect(function() { Shell.detailsClosed(transferId) })
        }
    }

    SnackBarHost {
        id: snackBars
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        Connections {
            target: Shell
            function onSnackBar(text, replace) { snackBars.show(text, replace) }
        }
    }
}
