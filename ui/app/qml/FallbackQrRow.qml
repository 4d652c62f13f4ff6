import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The local addresses, the signed payload and its QR code; after the expiry the code gives
// way to `qrExpiredHelp` and the payload's copy button turns disabled.
Item {
    id: row
    property var details
    readonly property string payload: details ? details.payload : ""
    readonly property real expiresAt: details ? details.expiresAt : 0
    property bool expired: Math.floor(Date.now() / 1000) >= expiresAt
    readonly property bool wide: width >= 460
    implicitHeight: layout.item ? layout.item.implicitHeight : 0

    // A new payload starts the row again: a timer until its expiry second.
    onDetailsChanged: arm()
    Component.onCompleted: arm()
    function arm() {
        const at = details ? details.expiresAt : 0
        expired = Math.floor(Date.now() / 1000) >= at
        expiry.stop()
        if (!expired) {
            expiry.interval = Math.max(0, at * 1000 - Date.now())
            expiry.start()
        }
    }
    Timer {
        id: expiry
        onTriggered: row.expired = true
    }

    component Addresses: Column {
        objectName: "fallback-local-addresses"
        spacing: 6
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            visible: !row.details || row.details.addresses.length === 0
            text: AppStrings.noUsableLocalAddress
            color: Theme.textSecondary
        }
        Repeater {
            model: row.details ? row.details.addresses : []
            delegate: RowLayout {
                width: parent.width
                readonly property int blank: modelData.indexOf(" ")
                readonly property string kind: blank < 0 ? "" : modelData.substring(0, blank)
                readonly property string address: blank < 0 ? modelData : modelData.substring(blank + 1)
                readonly property string kindLabel: kind === "lan" ? AppStrings.addressKindLan : kind === "hotspot" ? AppStrings.addressKindHotspot
                    : kind === "vpn" ? AppStrings.addressKindVpn : AppStrings.addressKindOther
                Text {
                    textFormat: Text.PlainText
                    Accessible.name: text
                    text: kindLabel
                    font.pixelSize: 12
                    color: Theme.textSecondary
                    Layout.preferredWidth: 64
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 32
                    radius: 10
                    color: Theme.surface
                    TextInput {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        verticalAlignment: TextInput.AlignVCenter
                        text: address
                        readOnly: true
                        selectByMouse: true
                        clip: true
                        font.family: Theme.tabularFamily
                        color: Theme.textPrimary
                        LayoutMirroring.enabled: false
                        horizontalAlignment: TextInput.AlignLeft
                        activeFocusOnTab: false
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Accessible.description: kindLabel
                    }
                }
                CopyFeedback {
                    id: copy
                    text: address
                    RoundIconButton {
                        objectName: "copy-fallback-address-" + address
                        diameter: 32
                        iconSize: 16
                        iconName: copy.copied ? "check" : "copy"
                        iconColor: copy.copied ? Theme.success : Theme.textPrimary
                        tip: AppStrings.copy
                        onClicked: copy.copy()
                    }
                }
            }
        }
    }

    component PayloadLine: RowLayout {
        spacing: 8
        AppIcon { name: "qr"; size: 20; color: Theme.brand }
        Column {
            Layout.fillWidth: true
            Text {
                text: AppStrings.signedQrPayload
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
                color: Theme.textPrimary
                elide: Text.ElideRight
                width: parent.width
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            TextInput {
                objectName: "fallback-qr-payload"
                width: parent.width
                text: row.payload
                readOnly: true
                selectByMouse: true
                clip: true
                font.pixelSize: 12
                color: Theme.textSecondary
                LayoutMirroring.enabled: false
                activeFocusOnTab: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.description: AppStrings.signedQrPayload
            }
        }
        CopyFeedback {
            id: payloadCopy
            text: row.expired ? undefined : row.payload
            RoundIconButton {
                objectName: "copy-fallback-qr"
                diameter: 32
                iconSize: 16
                iconName: payloadCopy.copied ? "check" : "copy"
                iconColor: payloadCopy.copied ? Theme.success : Theme.textPrimary
                tip: AppStrings.copyQrPayload
                enabled: payloadCopy.canCopy
                onClicked: payloadCopy.copy()
            }
        }
    }

    component Qr: Item {
        property real available: 216
        property real target: 196
        readonly property real edge: code.edgeFor(available, target) + 20
        implicitWidth: row.expired ? available : edge
        implicitHeight: row.expired ? expiredText.implicitHeight + 24 : edge
        QrCodeItem {
            id: code
            objectName: "fallback-qr-image"
            visible: !row.expired
            anchors.centerIn: parent
            width: parent.edge
            height: parent.edge
            payload: row.payload
            background: Theme.surface
            quietZone: 10
            Accessible.role: Accessible.Graphic
            Accessible.name: AppStrings.signedQrPayload
        }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            id: expiredText
            visible: row.expired
            anchors.centerIn: parent
            width: parent.available - 24
            text: AppStrings.qrExpiredHelp
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.textSecondary
        }
    }

    Loader {
        id: layout
        width: row.width
        sourceComponent: row.wide ? wideLayout : narrowLayout
    }
    Component {
        id: wideLayout
        RowLayout {
            spacing: 12
            implicitHeight: Math.max(left.implicitHeight, 236)
            ColumnLayout {
                id: left
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 10
                Addresses { Layout.fillWidth: true }
                Rectangle { Layout.fillWidth: true; height: 1; color: Theme.border }
                PayloadLine { Layout.fillWidth: true }
            }
            Item {
                Layout.preferredWidth: 216
                Layout.preferredHeight: 236
                Qr { anchors.centerIn: parent; available: 216; target: 196 }
            }
        }
    }
    Component {
        id: narrowLayout
        ColumnLayout {
            spacing: 10
            Addresses { Layout.fillWidth: true }
            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.border }
            Qr { Layout.alignment: Qt.AlignHCenter; available: row.width; target: 260 }
            PayloadLine { Layout.fillWidth: true }
        }
    }
}
