import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// A labelled row of a device's details; selectable values read left to right in every language.
Row {
    id: row
    property string iconName
    property string label
    property string value
    property bool selectable
    spacing: 10
    AppIcon { name: row.iconName; size: 18; color: Theme.textSecondary }
    Column {
        width: row.width - 28
        Text { text: row.label; font.pixelSize: 13; color: Theme.textSecondary }
        TextEdit {
            textFormat: TextEdit.PlainText
            visible: row.selectable
            width: parent.width
            text: row.value
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.pixelSize: 13
            font.family: Theme.tabularFamily
            color: Theme.textPrimary
            horizontalAlignment: TextEdit.AlignLeft
            LayoutMirroring.enabled: false
            activeFocusOnTab: false
            Accessible.name: row.label
        }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            visible: !row.selectable
            width: parent.width
            text: row.value
            wrapMode: Text.Wrap
            clip: true
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: 13
            color: Theme.textPrimary
        }
    }
}
