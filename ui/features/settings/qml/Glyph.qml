import QtQuick
import QtQuick.Controls.impl

// One of the tab's own icons by name, in `color`.
Item {
    id: glyph
    property string name
    property real size: 24
    property color color: "black"
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true
    IconImage {
        anchors.fill: parent
        sourceSize.width: glyph.size
        sourceSize.height: glyph.size
        source: glyph.name !== "" ? "qrc:/Pelvane/Settings/icons/" + glyph.name + ".svg" : ""
        color: glyph.color
    }
}
