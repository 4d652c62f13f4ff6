import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// One nearby device: its icon, name (the user's remark first), pin badge, short code, the
// details toggle and the send (or reconnect) button; the details panel below when open.
Item {
    id: card
    property var device
    property bool hasSelection
    readonly property bool detailsOpen: Shell.openDeviceDetails.indexOf(did) >= 0
    readonly property string did: device ? device.deviceId : ""
    readonly property bool busy: Shell.controller.busy
    readonly property string identity: device ? device.verifiedIdentity : ""
    readonly property string shownName: device ? Presentation.current.deviceName(identity, did, device.displayName, device.platform) : ""
    readonly property bool pinned: { Presentation.current; return Shell.isPinned(identity, did) }
    readonly property bool hasKey: Shell.hasPreferenceKey(identity, did)
    readonly property var remark: { Presentation.current; return Shell.remarkFor(identity, did) }
    readonly property bool canAutoReceive: device ? device.verified && identity !== "" : false

    objectName: "device-" + did
    implicitHeight: frame.implicitHeight + 10
    Accessible.role: Accessible.Grouping
    Accessible.name: shownName

    Rectangle {
        id: frame
        width: parent.width
        implicitHeight: body.implicitHeight + 28
        radius: Theme.cardRadius
        color: Theme.alpha(Theme.surface, 0.94)
        border.width: card.pinned ? 1 : 0
        border.color: Theme.brand

        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 44
                    implicitHeight: 44
                    radius: 14
                    color: Theme.alpha(Theme.brand, 0.10)
                    AppIcon { anchors.centerIn: parent; size: 24; color: Theme.brand; name: card.device ? Presentation.current.deviceIcon(card.device.platform) : "" }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        Accessible.name: text
                        objectName: "device-name-" + card.did
                        Layout.fillWidth: true
                        text: card.shownName
                        textFormat: Text.PlainText
                        clip: true
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: Theme.textPrimary
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                    Row {
                        spacing: 6
                        Item {
                            objectName: "pinned-icon-" + card.did
                            visible: card.pinned
                            width: 18; height: 18
                            AppIcon { anchors.centerIn: parent; name: "pin"; size: 16; color: Theme.brand }
                            ToolTip.text: AppStrings.pinnedDevice
                            Accessible.role: Accessible.StaticText
                            Accessible.name: AppStrings.pinnedDevice
                        }
                        DeviceTag {
                            objectName: "device-code-" + card.did
                            // The code of the proven identity where there is one: a paired device
                            // listed before discovery finds it keeps the code it is known by.
                            label: Presentation.current.shortDeviceCode(card.identity !== "" ? card.identity : card.did)
                            highlighted: card.device ? card.device.verified : false
                        }
                        RoundIconButton {
                            objectName: "expand-device-" + card.did
                            diameter: 24
                            iconSize: 18
                            iconName: card.detailsOpen ? "expand_less" : "expand_more"
                            tip: card.detailsOpen ? AppStrings.hideDeviceDetails : AppStrings.showDeviceDetails
                            onClicked: Shell.toggleDeviceDetails(card.did)
                        }
                    }
                }
                FilledButton {
                    objectName: "send-" + card.did
                    Layout.alignment: Qt.AlignVCenter
                    visible: card.device ? card.device.reachable : false
                    text: AppStrings.send
                    iconName: "send"
                    enabled: card.hasSelection && !card.busy
                    fill: card.hasSelection ? Theme.brandFill : Theme.surfaceMuted
                    textColor: card.hasSelection ? Theme.onPrimary : Theme.textPrimary
                    readonly property string tip: card.hasSelection ? AppStrings.current.sendToDevice(Presentation.isolated(card.shownName)) : AppStrings.selectFilesFirst
                    Accessible.description: Presentation.displayText(tip)
                    onClicked: Shell.sendTo(card.did)
                    PlainToolTip {
                        visible: parent.hovered || parent.visualFocus
                        text: parent.tip
                    }
                }
                RoundIconButton {
                    objectName: "reconnect-" + card.did
                    Layout.alignment: Qt.AlignVCenter
                    visible: card.device ? !card.device.reachable : false
                    iconName: "refresh"
                    tip: AppStrings.reconnect
                    fill: Theme.surfaceMuted
                    onClicked: Shell.controller.refreshDevices()
                }
            }

            ColumnLayout {
                objectName: "device-details-" + card.did
                visible: card.detailsOpen
                Layout.fillWidth: true
                spacing: 10
                Rectangle { Layout.fillWidth: true; height: 1; color: Theme.border }
                DeviceDetailRow {
                    Layout.fillWidth: true
                    iconName: "devices"
                    label: AppStrings.originalDeviceName
                    value: card.device ? Presentation.current.originalDeviceName(card.device.displayName, card.device.platform) : ""
                    selectable: true
                }
                RowLayout {
                    Layout.fillWidth: true
                    DeviceDetailRow {
                        Layout.fillWidth: true
                        iconName: "edit"
                        label: AppStrings.deviceRemark
                        value: card.remark !== "" ? card.remark : (card.hasKey ? AppStrings.deviceRemarkNotSet : AppStrings.devicePreferenceNeedsConnection)
                    }
                    RoundIconButton {
                        objectName: "edit-remark-" + card.did
                        iconName: "edit"
                        iconSize: 18
                        tip: AppStrings.editDeviceRemark
                        enabled: card.hasKey
                        onClicked: Shell.remarkDialogRequested(card.identity, card.did,
                                                               Presentation.current.originalDeviceName(card.device.displayName, card.device.platform),
                                                               card.remark)
                    }
                }
                DeviceDetailRow {
                    Layout.fillWidth: true
                    iconName: "link"
                    label: AppStrings.ipAndPort
                    value: card.device && card.device.addresses.length > 0 ? card.device.addresses.join("  ·  ") : AppStrings.noUsableRoute
                    selectable: true
                }
                DeviceDetailRow {
                    Layout.fillWidth: true
                    iconName: "fingerprint"
                    label: AppStrings.discoveryId
                    value: card.did
                    selectable: true
                }
                DeviceDetailRow {
                    Layout.fillWidth: true
                    visible: card.identity !== ""
                    iconName: "verified"
                    label: AppStrings.fullDeviceIdentity
                    value: card.identity
                    selectable: true
                }
                SwitchRow {
                    Layout.fillWidth: true
                    switchKey: "pin-device-" + card.did
                    title: AppStrings.pinDevice
                    help: card.hasKey ? AppStrings.pinDeviceHelp : AppStrings.devicePreferenceNeedsConnection
                    checked: card.pinned
                    enabled: card.hasKey
                    onToggled: function(on) { Shell.setPinned(card.identity, card.did, on) }
                }
                SwitchRow {
                    Layout.fillWidth: true
                    switchKey: "auto-receive-" + card.did
                    title: AppStrings.autoReceive
                    help: card.canAutoReceive ? AppStrings.autoReceiveDeviceHelp : AppStrings.autoReceiveNeedsPairing
                    checked: card.device ? card.device.autoReceive : false
                    enabled: !card.busy && card.canAutoReceive
                    onToggled: function(on) { Shell.controller.setAutoReceive(card.identity, on) }
                }
            }
        }
    }
}
