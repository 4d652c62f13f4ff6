import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// Why no item is listed yet: a spinner while the list is being prepared, else an icon.
Card {
    id: card
    property string text
    property bool spinner: false
    property string icon: "list"
    objectName: "details-queue-placeholder"
    RowLayout {
        width: parent.width
        spacing: 12
        BusyIndicator {
            visible: card.spinner
            running: card.spinner && card.visible
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            Material.accent: Theme.textSecondary
        }
        DetailsIcon { visible: !card.spinner; name: card.icon; size: 22; color: Theme.textSecondary }
        Text {
            Layout.fillWidth: true
            Layout.preferredWidth: 1  // the width comes from the card, not from the text
            text: card.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: Theme.textSecondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
