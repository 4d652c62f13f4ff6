import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// A centred message with one filled action below it.
Column {
    id: box
    property string message
    property string actionLabel
    property string actionKey
    signal action()
    spacing: 16
    Text {
        textFormat: Text.PlainText
        Accessible.name: text
        width: box.width
        text: box.message
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: Theme.textPrimary
        font.pixelSize: 15
    }
    FilledButton {
        objectName: box.actionKey
        anchors.horizontalCenter: parent.horizontalCenter
        text: box.actionLabel
        onClicked: box.action()
    }
}
