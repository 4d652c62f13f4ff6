import QtQuick

Rectangle {
    color: "#f5f7fb"
    Text {
        anchors.centerIn: parent
        text: "Pelvane"
        font.pixelSize: 28
        color: "#3b7cf6"
    }
}
