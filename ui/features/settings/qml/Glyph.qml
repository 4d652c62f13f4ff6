import QtQuick
import QtQuick.Controls.impl

// One of the tab's own icons by name, in `color`.
IconImage {
    property string name
    property real size: 24
    implicitWidth: size
    implicitHeight: size
    sourceSize.width: size
    sourceSize.height: size
    source: name !== "" ? "qrc:/Pelvane/Settings/icons/" + name + ".svg" : ""
    Accessible.ignored: true
}
