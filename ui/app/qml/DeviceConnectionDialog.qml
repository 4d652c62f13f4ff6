import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// Joining two devices by hand: this device's addresses and signed QR payload, or another
// device's address or payload typed in.
AppDialog {
    id: dialog
    objectName: "fallback-connection-dialog"
    property int initialTab: 0  // 0 this device, 1 add device
    property string initialInput: ""
    property int tab: initialTab
    property bool connecting: false
    property bool refreshing: false
    property string errorCode: ""
    property int request: -1
    property bool received: false
    property var details: undefined
    readonly property var controller: Shell.controller
    implicitWidth: 560
    title: ""
    header: null
    topPadding: 20

    function refreshDetails() {
        refreshing = true
        request = Shell.requestConnectionDetails()
    }
    function connect() {
        if (connecting) return
        connecting = true
        errorCode = ""
        const req = controller.addConnection(input.text)
        req.finished.connect(function(ok) {
            if (!dialog.opened) return
            if (ok === true) {
                dialog.close()
                return
            }
            if (controller.message === "device_already_listed") {
                const text = AppStrings.messageDeviceAlreadyListed
                controller.clearMessage()
                dialog.close()
                Shell.showSnackBar(text)
                return
            }
            dialog.connecting = false
            dialog.errorCode = controller.message
        })
    }
    function selectTab(t) {
        if (t === tab || connecting) return
        scroller.forceActiveFocus()
        tab = t
    }

    Component.onCompleted: {
        input.text = initialInput
        refreshDetails()
    }
    Connections {
        target: Shell
        function onConnectionDetails(id, value) {
            if (id !== dialog.request) return
            dialog.details = value
            dialog.received = true
            dialog.refreshing = false
        }
    }

    ScrollView {
        id: scroller
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(column.implicitHeight, 560)
        clip: true
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: scroller.availableWidth
            spacing: 12

            // Tab bar: two segments on a rounded track.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 44
                radius: 22
                color: Theme.surfaceMuted
                Accessible.role: Accessible.PageTabList
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 4
                    spacing: 4
                    Repeater {
                        model: [{name: "thisDevice", icon: "devices", label: AppStrings.thisDeviceInfo},
                                {name: "addDevice", icon: "add_link", label: AppStrings.addDevice}]
                        delegate: AbstractButton {
                            id: segment
                            objectName: "device-dialog-tab-" + modelData.name
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            readonly property bool selected: dialog.tab === index
                            focusPolicy: Qt.StrongFocus
                            Accessible.role: Accessible.PageTab
                            Accessible.name: modelData.label
                            Accessible.selectable: true
                            Accessible.selected: selected
                            Accessible.onPressAction: dialog.selectTab(index)
                            onClicked: dialog.selectTab(index)
                            Keys.onReturnPressed: dialog.selectTab(index)
                            Keys.onEnterPressed: dialog.selectTab(index)
                            Keys.onLeftPressed: dialog.selectTab(mirrored ? 1 : 0)
                            Keys.onRightPressed: dialog.selectTab(mirrored ? 0 : 1)
                            background: Rectangle {
                                radius: 18
                                color: segment.selected ? Theme.surface : "transparent"
                                border.width: segment.selected ? 1 : 0
                                border.color: Theme.alpha(Theme.shadow, 0.10)
                                Behavior on color { ColorAnimation { duration: 200 } }
                                FocusRing { visible: segment.visualFocus }
                            }
                            contentItem: Row {
                                spacing: 6
                                Item { width: Math.max(0, (segment.width - 2 * 6 - 18 - label.implicitWidth) / 2); height: 1 }
                                AppIcon { name: modelData.icon; size: 18; color: segment.selected ? Theme.brand : Theme.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                                Text {
                                    textFormat: Text.PlainText
                                    Accessible.name: text
                                    id: label
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.label
                                    font.weight: segment.selected ? Font.Bold : Font.Normal
                                    color: Theme.textPrimary
                                }
                            }
                        }
                    }
                }
            }

            // This device.
            ColumnLayout {
                objectName: "this-device-tab-content"
                visible: dialog.tab === 0
                Layout.fillWidth: true
                spacing: 10
                Text {
                    textFormat: Text.PlainText
                    Accessible.name: text
                    objectName: "fallback-dialog-title"
                    Layout.fillWidth: true
                    text: AppStrings.connectionDetailsHelp
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                }
                RowLayout {
                    Layout.fillWidth: true
                    InfoValue {
                        Layout.fillWidth: true
                        label: AppStrings.deviceName
                        value: dialog.controller.hasSnapshot ? dialog.controller.snapshot.localDisplayName : ""
                    }
                    InfoValue {
                        Layout.fillWidth: true
                        label: AppStrings.deviceType
                        value: "Linux"
                    }
                }
                Rectangle {
                    objectName: "fallback-share-card"
                    Layout.fillWidth: true
                    implicitHeight: share.implicitHeight + 28
                    radius: 18
                    color: Theme.alpha(Theme.surfaceMuted, 0.6)
                    ColumnLayout {
                        id: share
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 14
                        spacing: 10
                        RowLayout {
                            Layout.fillWidth: true
                            Text {
                                Layout.fillWidth: true
                                text: AppStrings.ipAndPort
                                textFormat: Text.PlainText
                                font.weight: Font.DemiBold
                                color: Theme.textPrimary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            TextButton {
                                objectName: "refresh-fallback-details"
                                text: AppStrings.refreshDevices
                                iconName: "refresh"
                                enabled: !dialog.refreshing
                                ToolTip.visible: hovered || visualFocus
                                ToolTip.text: AppStrings.generateFreshDetails
                                Accessible.description: AppStrings.generateFreshDetails
                                onClicked: dialog.refreshDetails()
                            }
                        }
                        ProgressBar {
                            objectName: "fallback-details-loading"
                            Layout.fillWidth: true
                            visible: !dialog.received
                            indeterminate: true
                            Accessible.name: AppStrings.loading
                        }
                        Text {
                            textFormat: Text.PlainText
                            Accessible.name: text
                            objectName: "fallback-details-unavailable"
                            visible: dialog.received && dialog.details === undefined
                            text: AppStrings.noUsableLocalAddress
                            color: Theme.textSecondary
                        }
                        FallbackQrRow {
                            Layout.fillWidth: true
                            visible: dialog.details !== undefined
                            details: dialog.details
                        }
                    }
                }
            }

            // Add a device.
            ColumnLayout {
                objectName: "add-device-tab-content"
                visible: dialog.tab === 1
                Layout.fillWidth: true
                spacing: 10
                RowLayout {
                    spacing: 10
                    AppIcon { name: "keyboard"; size: 24; color: Theme.brand; Layout.alignment: Qt.AlignTop }
                    Column {
                        Layout.fillWidth: true
                        Text {
                            text: AppStrings.addByInputTitle
                            textFormat: Text.PlainText
                            font.weight: Font.Bold
                            font.pixelSize: 15
                            color: Theme.textPrimary
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Text {
                            width: parent.width
                            text: AppStrings.fallbackConnectionHelp
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.textSecondary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
                TextField {
                    id: input
                    objectName: "fallback-connection-input"
                    Layout.fillWidth: true
                    implicitHeight: 48
                    maximumLength: 2048
                    placeholderText: AppStrings.fallbackConnectionInput
                    leftPadding: 40
                    selectByMouse: true
                    Accessible.name: AppStrings.fallbackConnectionInput
                    onAccepted: dialog.connect()
                    background: Rectangle {
                        radius: Theme.inputRadius
                        color: Theme.surfaceMuted
                        border.width: input.activeFocus ? 1.5 : 0
                        border.color: Theme.brand
                        AppIcon { anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter; name: "link"; size: 18; color: Theme.textSecondary }
                    }
                }
                Rectangle {
                    objectName: "fallback-connection-error"
                    Layout.fillWidth: true
                    visible: dialog.errorCode !== ""
                    implicitHeight: errorRow.implicitHeight + 20
                    radius: 12
                    color: Theme.alpha(Theme.error, 0.10)
                    RowLayout {
                        id: errorRow
                        anchors.fill: parent
                        anchors.margins: 10
                        AppIcon { name: "error"; size: 18; color: Theme.error }
                        Text {
                            textFormat: Text.PlainText
                            Accessible.name: text
                            Layout.fillWidth: true
                            text: Presentation.current.localizedMessage(dialog.errorCode || undefined)
                            wrapMode: Text.Wrap
                            color: Theme.error
                        }
                    }
                }
            }
        }
    }
    buttons: [
        FilledButton {
            objectName: dialog.tab === 1 ? "cancel-fallback" : "close-fallback"
            Layout.fillWidth: true
            text: dialog.tab === 1 ? AppStrings.cancel : AppStrings.close
            fill: Theme.surfaceMuted
            textColor: Theme.textPrimary
            enabled: !dialog.connecting
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "connect-fallback"
            Layout.fillWidth: true
            visible: dialog.tab === 1
            text: AppStrings.addDevice
            enabled: !dialog.connecting
            onClicked: dialog.connect()
        }
    
    ]
}
