import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// Who the transfer is with: platform icon, name (the user's remark first), a status dot, the
// route and the verified short code.
Card {
    id: card
    property var task
    property var detail           // undefined before the first record
    property var devices          // the controller's device list model
    // A device's key: the first 32 hexadecimal digits of an id that is not a connection id.
    function keyOf(id) {
        const text = String(id).trim().toLowerCase()
        return /^[0-9a-f]{32,}$/.test(text) ? text.substring(0, 32) : ""
    }
    readonly property var device: {
        if (!task || !devices) return undefined
        const key = keyOf(task.peerId)
        for (let i = 0; i < devices.count; ++i) {
            const d = devices.get(i)
            if (d.deviceId === task.peerId || (d.verifiedIdentity !== "" && d.verifiedIdentity === task.peerId)) return d
            // A paired device listed under its connection id is known by its proven identity.
            if (key !== "" && keyOf(d.verifiedIdentity !== "" ? d.verifiedIdentity : d.deviceId) === key) return d
        }
        return undefined
    }
    readonly property string platform: device ? device.platform : ""
    readonly property string route: detail && detail.peerAddress !== undefined ? detail.peerAddress : ""
    readonly property string code: {
        if (detail && detail.peerCode !== undefined && detail.peerCode !== "" && detail.peerCode !== "----") return detail.peerCode
        if (!device || device.verifiedIdentity === "") return ""
        const c = Presentation.current.shortDeviceCode(device.verifiedIdentity)
        return c === "----" ? "" : c
    }
    readonly property color dot: {
        switch (task ? task.status : -1) {
        case 2: case 6: return Theme.success
        case 5: return Theme.error
        case 7: return Theme.textMuted
        default: return Theme.warning
        }
    }
    objectName: "details-peer-card"

    RowLayout {
        width: parent.width
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 12
            color: Theme.surfaceMuted
            AppIcon {
                anchors.centerIn: parent
                name: Presentation.current.deviceIcon(card.platform)
                size: 22
                color: Theme.textPrimary
            }
            Rectangle {
                width: 12; height: 12; radius: 6
                x: parent.width - 9; y: -3
                color: card.dot
                border.width: 2
                border.color: Theme.surface
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "details-peer-name"
                Layout.fillWidth: true
                text: card.task ? Presentation.current.displayText(Presentation.current.resolvedPeerName(card.task.peerId, card.task.peerName)) : ""
                textFormat: Text.PlainText
                clip: true
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.textPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                visible: card.route !== ""
                Layout.fillWidth: true
                text: card.route
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.tabularFamily
                font.pixelSize: 13
                color: Theme.textSecondary
                // Addresses read left to right in every language.
                horizontalAlignment: Text.AlignLeft
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Rectangle {
            visible: card.code !== ""
            Layout.preferredHeight: 26
            Layout.preferredWidth: badge.implicitWidth + 20
            radius: 13
            color: Theme.alpha(Theme.success, 0.12)
            Row {
                id: badge
                anchors.centerIn: parent
                spacing: 4
                AppIcon { name: "verified"; size: 16; color: Theme.success; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "details-peer-code"
                    text: card.code
                    textFormat: Text.PlainText
                    font.family: Theme.tabularFamily
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Theme.success
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
