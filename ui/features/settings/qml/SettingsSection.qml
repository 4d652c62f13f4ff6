import QtQuick
import QtQuick.Layouts
import Pelvane.Runtime

// A titled group of settings rows: the bold title above a card with a thin border, a corner
// radius and a faint shadow; 24 logical pixels follow it.
ColumnLayout {
    id: section
    property string title
    default property alias rows: column.data
    spacing: 8
    Layout.bottomMargin: 24

    Text {
        text: section.title
        textFormat: Text.PlainText
        font.pixelSize: 15
        font.weight: Font.Bold
        color: Theme.textPrimary
        Layout.leftMargin: 4
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Item {
        Layout.fillWidth: true
        implicitHeight: card.height
        Rectangle {
            // The faint shadow under the card.
            anchors.fill: card
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            radius: card.radius
            color: Theme.alpha(Theme.shadow, 0.06)
        }
        Rectangle {
            id: card
            width: parent.width
            height: column.implicitHeight
            radius: Theme.cardRadius
            color: Theme.surface
            border.width: 1
            border.color: Theme.border
            clip: true
            ColumnLayout {
                id: column
                width: parent.width
                spacing: 0
            }
        }
    }
}
