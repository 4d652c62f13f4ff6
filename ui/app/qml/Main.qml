import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pelvane.Runtime
import Pelvane.Updates

// The application frame around the shell page: theme, locale direction, the page stack for
// pages the shell opens (the transfer details page plugs in through `detailsPage`, the
// Settings tab through `settingsPage`), and the transient messages.
Rectangle {
    id: root
    objectName: "pelvaneApp"
    // Pages other parts add: a Component with a `transferId` property, and the Settings tab.
    property Component detailsPage: null
    property Component settingsPage: null
    // Dialogs other parts add; each is opened with the arguments named at its signal.
    property Component diagnosticsDialog: null       // no arguments
    property Component installElsewhereDialog: null  // no arguments
    property Component remarkDialog: null            // identity, deviceId, ownName, remark
    property Component deviceNameDialog: null        // name

    function openDialog(component, properties) {
        if (!component) return
        const dialog = component.createObject(root, properties)
        if ("destroyOnClose" in dialog) dialog.destroyOnClose = true
        dialog.open()
    }

    color: Theme.background
    LayoutMirroring.enabled: AppStrings.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    // Dialogs, menus and tool tips take their style from the window, not from this item: the
    // theme goes on the window, where every page and popup inherits it.
    Binding { target: root.Window.window; property: "Material.theme"; value: Theme.dark ? Material.Dark : Material.Light }
    Binding { target: root.Window.window; property: "Material.accent"; value: Theme.brand }
    Binding { target: root.Window.window; property: "Material.primary"; value: Theme.brand }
    Binding { target: root.Window.window; property: "Material.background"; value: Theme.background }
    Binding { target: root.Window.window; property: "Material.foreground"; value: Theme.textPrimary }
    // Popups are laid out in the window's overlay, outside this item: it mirrors with the pages.
    Binding { target: root.Overlay.overlay; property: "LayoutMirroring.enabled"; value: root.LayoutMirroring.enabled }
    Binding { target: root.Overlay.overlay; property: "LayoutMirroring.childrenInherit"; value: true }

    // While the service demands an update of a store installation, its page covers the pages.
    StoreUpdateGate {
        objectName: "storeUpdateGate"
        anchors.fill: parent
        controller: Shell.updates
        strings: AppStrings
        localeTag: AppStrings.localeName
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
    }

    Component {
        id: updateDialog
        UpdateDialog {}
    }
    Connections {
        target: Shell
        function onUpdateDialogRequested(ready) { root.openDialog(updateDialog, {ready: ready}) }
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

    Connections {
        target: Shell
        function onDiagnosticsRequested() { root.openDialog(root.diagnosticsDialog, {}) }
        function onInstallElsewhereRequested() { root.openDialog(root.installElsewhereDialog, {}) }
        function onRemarkDialogRequested(identity, deviceId, ownName, remark) {
            root.openDialog(root.remarkDialog, {identity: identity, deviceId: deviceId, ownName: ownName, initialRemark: remark})
        }
        function onDeviceNameDialogRequested(name) { root.openDialog(root.deviceNameDialog, {name: name}) }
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
