import QtQuick
import QtQuick.Controls.impl

// One of the application's monochrome icons by name, in `color`.
IconImage {
    property string name
    property real size: 24
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    source: name ? "qrc:/Pelvane/App/icons/" + name + ".svg" : ""
    Accessible.ignored: true
}
