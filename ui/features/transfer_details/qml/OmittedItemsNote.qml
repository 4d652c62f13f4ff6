import QtQuick
import Pelvane.Runtime

// The centred note after the listed items: how many are not listed.
Item {
    property string text
    objectName: "details-omitted-items"
    implicitHeight: note.implicitHeight + 20 + 10
    Rectangle {
        anchors.fill: parent
        anchors.bottomMargin: 10
        radius: 14
        color: Theme.alpha(Theme.surface, 0.6)
    }
    Text {
        id: note
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -5
        width: parent.width - 24
        horizontalAlignment: Text.AlignHCenter
        text: parent.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.tabularFamily
        font.pixelSize: 13
        color: Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
