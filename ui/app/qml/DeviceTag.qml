import QtQuick
import Pelvane.Runtime

// A chip with a fingerprint and a device's short code; highlighted for a verified device.
Rectangle {
    id: tag
    property string label
    property bool highlighted
    implicitWidth: row.implicitWidth + 14
    implicitHeight: row.implicitHeight + 6
    radius: 8
    color: highlighted ? Theme.alpha(Theme.success, 0.10) : Theme.surfaceContainerHighest
    border.width: highlighted ? 1 : 0
    border.color: Theme.alpha(Theme.success, 0.25)
    Accessible.role: Accessible.StaticText
    Accessible.name: label
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        AppIcon { name: "fingerprint"; size: 13; color: tag.highlighted ? Theme.success : Theme.textSecondary }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            text: tag.label
            font.pixelSize: 11
            font.weight: Font.Medium
            font.family: Theme.tabularFamily
            color: tag.highlighted ? Theme.success : Theme.textPrimary
        }
    }
}
