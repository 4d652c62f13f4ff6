import QtQuick
import QtQuick.Controls.impl
import Pelvane.App
import Pelvane.Runtime

// The leading badge of a settings row: 34 by 34, a thin border, radius 9, one icon of 18
// (`icon` names one of the window's icons, `glyph` one of the tab's own).
Rectangle {
    id: badge
    property string icon
    property string glyph
    implicitWidth: 34
    implicitHeight: 34
    radius: 9
    color: Theme.surfaceMuted
    border.width: 1
    border.color: Theme.border
    Accessible.ignored: true
    AppIcon {
        visible: badge.icon !== ""
        anchors.centerIn: parent
        name: badge.icon
        size: 18
        color: Theme.textPrimary
    }
    IconImage {
        visible: badge.glyph !== ""
        anchors.centerIn: parent
        width: 18
        height: 18
        sourceSize.width: 18
        sourceSize.height: 18
        source: badge.glyph !== "" ? "qrc:/Pelvane/Settings/icons/" + badge.glyph + ".svg" : ""
        color: Theme.textPrimary
    }
}
