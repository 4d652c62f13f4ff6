import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// One action of a prompt surface: a filled, outlined or text button by its style.
Button {
    id: control
    property var spec
    readonly property string style: spec ? spec.style : "text"
    readonly property color fill: style === "filled" ? (spec.fill !== undefined ? spec.fill : Theme.brandFill)
                                : style === "outlined" ? Theme.surfaceMuted : "transparent"
    readonly property color textColor: style === "filled" ? Theme.onPrimary
                                     : style === "outlined" ? Theme.textPrimary
                                     : (spec && spec.textColor !== undefined ? spec.textColor : Theme.brandText)
    objectName: spec ? spec.key : ""
    text: spec ? spec.label : ""
    enabled: !spec || spec.enabled !== false
    implicitHeight: style === "text" ? 36 : 40
    implicitWidth: Math.max(88, implicitContentWidth + leftPadding + rightPadding)
    leftPadding: 16
    rightPadding: 16
    focusPolicy: Qt.StrongFocus
    font.capitalization: Font.MixedCase
    font.weight: Font.DemiBold
    font.pixelSize: 14
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    onClicked: if (spec) spec.run()
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? control.textColor : Theme.textMuted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
    background: Rectangle {
        radius: height / 2
        color: !control.enabled && control.style === "filled" ? Theme.border
             : control.down ? Qt.darker(control.fill === Qt.rgba(0, 0, 0, 0) ? Theme.surfaceMuted : control.fill, 1.1)
             : control.fill
        FocusRing { visible: control.visualFocus }
    }
}
