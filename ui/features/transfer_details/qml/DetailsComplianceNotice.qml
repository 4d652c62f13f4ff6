import QtQuick
import Pelvane.App
import Pelvane.Runtime

// While the transfer runs: a reminder about the connection.
Card {
    objectName: "details-connection-notice"
    Row {
        width: parent.width
        spacing: 12
        DetailsIcon { id: mark; name: "info"; size: 20; color: Theme.brand }
        Text {
            width: parent.width - mark.width - parent.spacing
            text: AppStrings.transferDetailsConnectionNotice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.textSecondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
