import QtQuick
import QtQuick.Layouts
import Pelvane.Runtime

// A question with an outlined answer that says no and a filled one that says yes (in the
// error colours when `destructive`).
AppDialog {
    id: dialog
    property string message
    property string cancelText
    property string confirmText
    property string confirmKey
    property bool destructive: false
    signal confirmed()
    implicitWidth: 440
    Item {
        Layout.fillWidth: true
        implicitWidth: 392
        implicitHeight: messageText.implicitHeight
        Text {
            Accessible.name: Presentation.displayText(text)
            id: messageText
            width: parent.width
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            clip: true
            color: Theme.textSecondary
            font.pixelSize: 15
        }
    }
    buttons: [
        OutlinedButton {
            objectName: dialog.confirmKey ? dialog.confirmKey + "-cancel" : "confirm-dialog-cancel"
            Layout.fillWidth: true
            text: dialog.cancelText
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: dialog.confirmKey
            Layout.fillWidth: true
            text: dialog.confirmText
            fill: dialog.destructive ? Theme.error : Theme.brandFill
            textColor: dialog.destructive ? Theme.onError : Theme.onPrimary
            onClicked: {
                dialog.close()
                dialog.confirmed()
            }
        }
    ]
}
