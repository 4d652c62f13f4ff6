import QtQuick
import QtQuick.Controls.impl

// One monochrome icon by name in `color`: the page's own artwork, else the window's.
Item {
    id: icon
    property string name
    property real size: 24
    property color color: "black"
    property bool mirror: false
    readonly property var own: ["arrow_forward", "error_outline", "hourglass", "layers", "list", "lock", "swap_vert", "sync", "warning"]
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true
    IconImage {
        anchors.fill: parent
        sourceSize.width: icon.size
        sourceSize.height: icon.size
        source: icon.name === "" ? "" : (icon.own.indexOf(icon.name) >= 0 ? "qrc:/Pelvane/TransferDetails/icons/" : "qrc:/Pelvane/App/icons/") + icon.name + ".svg"
        color: icon.color
        mirror: icon.mirror
    }
}
