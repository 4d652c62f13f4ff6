import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// While the transfer runs: a reminder about the connection.
Card {
    objectName: "details-connection-notice"
    RowLayout {
        width: parent.width
        spacing: 12
        DetailsIcon { name: "info"; size: 20; color: Theme.brand; Layout.alignment: Qt.AlignTop }
        Text {
            Layout.fillWidth: true
            text: AppStrings.transferDetailsConnectionNotice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.textSecondary
        }
    }
}
