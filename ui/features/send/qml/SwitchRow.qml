import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// A titled switch with its help text; Return, Enter and Space toggle it.
RowLayout {
    id: row
    property string switchKey
    property string title
    property string help
    property bool checked
    signal toggled(bool on)
    spacing: 10
    Column {
        Layout.fillWidth: true
        Text { text: row.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.textPrimary }
        Text { width: parent.width; text: row.help; wrapMode: Text.Wrap; font.pixelSize: 12; color: Theme.textSecondary }
    }
    Switch {
        objectName: row.switchKey
        checked: row.checked
        enabled: row.enabled
        focusPolicy: Qt.StrongFocus
        Accessible.name: row.title
        Accessible.onToggleAction: if (enabled) row.toggled(!checked)
        Accessible.onPressAction: if (enabled) row.toggled(!checked)
        Keys.onSpacePressed: if (enabled) row.toggled(!checked)
        Keys.onReturnPressed: if (enabled) row.toggled(!checked)
        Keys.onEnterPressed: if (enabled) row.toggled(!checked)
        onToggled: {
            row.toggled(checked)
            checked = Qt.binding(function() { return row.checked })
        }
    }
}
