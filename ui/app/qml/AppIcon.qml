import QtQuick
import QtQuick.Controls.impl

// One of the application's monochrome icons by name, in `color`.
Item {
    id: icon
    property string name
    property real size: 24
    property color color: "black"
    property bool mirror: false
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true
    IconImage {
        anchors.fill: parent
        sourceSize.width: icon.size
        sourceSize.height: icon.size
        source: icon.name ? "qrc:/Pelvane/App/icons/" + icon.name + ".svg" : ""
        color: icon.color
        mirror: icon.mirror
    }
}
