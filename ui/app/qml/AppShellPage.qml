import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// The one window-filling page: side navigation, the inline app bar, and the body (loading,
// failed start-up, or the current tab under the receive-settings line, the message banner and
// the busy line).
FocusScope {
    id: page
    objectName: "appShellPage"
    property Component settingsPage: null
    property var snackBars: null
    readonly property var controller: Shell.controller
    readonly property bool extended: width >= 1000
    readonly property var tabTitles: [AppStrings.receive, AppStrings.send, AppStrings.settings]

    function openConnectionDialog(tab, input) {
        if (Shell.connectionDialogOpen) return
        Shell.connectionDialogOpen = true
        const dialog = connectionDialog.createObject(page, {initialTab: tab, initialInput: input || "", destroyOnClose: true})
        dialog.closed.connect(function() { Shell.connectionDialogOpen = false })
        dialog.open()
    }

    Connections {
        target: Shell
        function onTextEntryRequested() {
            textEntryDialog.createObject(page, {destroyOnClose: true}).open()
        }
        function onConnectionDialogRequested(tab, input) { page.openConnectionDialog(tab, input) }
        function onPermissionDialogRequested() {
            const dialog = permissionDialog.createObject(page, {destroyOnClose: true})
            dialog.closed.connect(function() { Shell.permissionDialogClosed() })
            dialog.open()
        }
        function onTextContentRequested(transferId) {
            textContentDialog.createObject(page, {transferId: transferId, destroyOnClose: true}).open()
        }
        function onOpenPrompt(queueKey, kind, itemId, serial) {
            promptDialog.createObject(page, {queueKey: queueKey, kind: kind, itemId: itemId, serial: serial}).open()
        }
    }

    Component { id: connectionDialog; DeviceConnectionDialog {} }
    Component { id: textEntryDialog; TextEntryDialog {} }
    Component { id: textContentDialog; TextContentDialog {} }
    Component { id: promptDialog; IncomingPromptDialog {} }
    Component {
        id: permissionDialog
        ConfirmDialog {
            objectName: "screenshot-permission-dialog"
            title: AppStrings.screenshotPermissionTitle
            message: AppStrings.screenshotPermissionHelp
            cancelText: AppStrings.cancel
            confirmText: AppStrings.openSystemSettings
            onConfirmed: Shell.openScreenshotPermissionSettings()
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // Side navigation.
        Rectangle {
            id: navigation
            objectName: "dashboard-side-navigation"
            Layout.fillHeight: true
            Layout.preferredWidth: page.extended ? 240 : 112
            color: Theme.background
            Accessible.role: Accessible.PageTabList
            Accessible.name: AppStrings.appName
            Column {
                id: destinations
                anchors.top: parent.top
                anchors.topMargin: 20
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 6
                Repeater {
                    model: [{key: "receive", icon: "receive"}, {key: "send", icon: "send"}, {key: "settings", icon: "settings"}]
                    delegate: NavDestination {
                        width: destinations.width
                        tabIndex: index
                        key: modelData.key
                        iconName: modelData.icon
                        title: page.tabTitles[index]
                        extended: page.extended
                        selected: Shell.currentTab === index
                        onActivated: Shell.currentTab = index
                        onMoveFocus: function(delta) {
                            const target = destinations.children[Math.max(0, Math.min(2, index + delta))]
                            if (target) target.forceActiveFocus(Qt.TabFocusReason)
                        }
                    }
                }
            }
        }
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.surfaceMuted
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // Inline app bar.
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                Layout.leftMargin: 24
                Layout.rightMargin: 16
                spacing: 8
                Text {
                    textFormat: Text.PlainText
                    objectName: "appBarTitle"
                    Layout.fillWidth: true
                    text: page.tabTitles[Shell.currentTab]
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    color: Theme.textPrimary
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                RoundIconButton {
                    objectName: "choose-screenshot"
                    visible: page.controller.hasSnapshot
                    iconName: "scissors"
                    tip: AppStrings.screenshot
                    enabled: !page.controller.busy && !Shell.clipboardLoading && !Shell.capturing
                    onClicked: Shell.captureScreenshot()
                }
                RoundIconButton {
                    objectName: "open-diagnostics"
                    visible: page.controller.hasSnapshot
                    iconName: "diagnostics"
                    tip: AppStrings.liveDiagnostics
                    onClicked: Shell.diagnosticsRequested()
                }
                RoundIconButton {
                    objectName: "local-device-info"
                    visible: page.controller.hasSnapshot && Shell.currentTab !== 2
                    iconName: "info"
                    tip: AppStrings.thisDeviceDetails
                    onClicked: page.openConnectionDialog(0, "")
                }
            }

            // Body.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                BusyIndicator {
                    objectName: "dashboard-loading"
                    anchors.centerIn: parent
                    visible: page.controller.loading
                    running: visible
                    Accessible.name: AppStrings.loading
                }

                ActionMessage {
                    objectName: "dashboard-failed"
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 48, 480)
                    visible: !page.controller.loading && !page.controller.hasSnapshot
                    message: Presentation.current.localizedMessage(page.controller.message || undefined) || AppStrings.engineUnavailable
                    actionLabel: AppStrings.retry
                    actionKey: "dashboard-failed-retry"
                    onAction: Shell.retryInitialize()
                }

                ColumnLayout {
                    anchors.fill: parent
                    visible: !page.controller.loading && page.controller.hasSnapshot
                    spacing: 0

                    // The receive block and the tabs are their features' own modules, which import this
                    // one: the shell loads them by URL.
                    Loader {
                        Layout.fillWidth: true
                        Layout.leftMargin: 24
                        Layout.rightMargin: 24
                        Component.onCompleted: setSource("qrc:/Pelvane/Receive/qml/ReceiveSettings.qml", { compact: true })
                    }
                    MessageBanner {
                        Layout.fillWidth: true
                        Layout.leftMargin: 24
                        Layout.rightMargin: 24
                        Layout.bottomMargin: 8
                        visible: page.controller.message !== ""
                    }
                    ProgressBar {
                        objectName: "dashboard-busy"
                        Layout.fillWidth: true
                        visible: page.controller.busy
                        indeterminate: true
                        Accessible.name: AppStrings.loading
                    }
                    StackLayout {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        currentIndex: Shell.currentTab
                        Loader {
                            active: Shell.currentTab === 0
                            source: "qrc:/Pelvane/Receive/qml/ReceivePage.qml"
                        }
                        Loader {
                            id: sendTab
                            active: Shell.currentTab === 1
                            source: "qrc:/Pelvane/Send/qml/SendPage.qml"
                            Connections {
                                target: sendTab.item
                                function onAddDevice() { page.openConnectionDialog(1, "") }
                            }
                        }
                        Loader {
                            objectName: "settingsTab"
                            active: Shell.currentTab === 2 && page.settingsPage !== null
                            sourceComponent: page.settingsPage
                        }
                    }
                }
            }
        }
    }
}
