import QtQuick
import QtQuick.Controls.impl

// One monochrome icon by name in `color`: the page's own artwork, else the window's.
IconImage {
    property string name
    property real size: 24
    readonly property var own: ["arrow_forward", "error_outline", "hourglass", "layers", "list", "lock", "swap_vert", "sync", "warning"]
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    source: name === "" ? "" : (own.indexOf(name) >= 0 ? "qrc:/Pelvane/TransferDetails/icons/" : "qrc:/Pelvane/App/icons/") + name + ".svg"
    Accessible.ignored: true
}
