import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// One choice tile: an icon above a one-line label.
AbstractButton {
    id: tile
    property string iconName
    property string label
    property bool compact
    signal activated()
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: compact ? 76 : 92
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (enabled) activated()
    onClicked: activated()
    Keys.onReturnPressed: if (enabled) activated()
    Keys.onEnterPressed: if (enabled) activated()
    background: Rectangle {
        radius: 18
        color: tile.down ? Qt.darker(Theme.surface, 1.04) : Theme.alpha(Theme.surface, 0.94)
        border.width: 1
        border.color: Theme.border
        FocusRing { visible: tile.visualFocus }
    }
    contentItem: Column {
        spacing: 6
        topPadding: tile.compact ? 14 : 20
        AppIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: tile.iconName
            size: 26
            color: tile.enabled ? Theme.brand : Theme.textMuted
        }
        Text {
            textFormat: Text.PlainText
            Accessible.ignored: true
            width: parent.width
            text: tile.label
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: tile.enabled ? Theme.textPrimary : Theme.textMuted
        }
    }
}
