import QtQuick
import QtQuick.Layouts
import Pelvane.Runtime

// A section heading with an optional subtitle and trailing actions. The texts span the row, so
// they start at the leading edge in either direction.
RowLayout {
    id: section
    property string title
    property string subtitle
    property string titleKey
    default property alias actions: trailing.data
    spacing: 8
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            textFormat: Text.PlainText
            objectName: section.titleKey
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
            text: section.title
            font.pixelSize: 17
            font.weight: Font.Bold
            color: Theme.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            visible: section.subtitle !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
            text: section.subtitle
            font.pixelSize: 13
            color: Theme.textSecondary
        }
    }
    Row {
        id: trailing
        spacing: 6
    }
}
