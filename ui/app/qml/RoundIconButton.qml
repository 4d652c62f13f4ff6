import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// An icon-only button: its tooltip is its name for assistive technology.
ToolButton {
    id: control
    property string iconName
    property string tip
    property color iconColor: Theme.textPrimary
    property color fill: "transparent"
    property real iconSize: 22
    property real diameter: 40
    implicitWidth: diameter
    implicitHeight: diameter
    padding: 0
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    ToolTip.visible: (hovered || visualFocus) && tip !== ""
    ToolTip.text: tip
    ToolTip.delay: 500
    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            name: control.iconName
            size: control.iconSize
            color: control.enabled ? control.iconColor : Theme.textMuted
        }
    }
    background: Rectangle {
        radius: width / 2
        color: control.down || control.hovered ? Qt.darker(control.fill === Qt.rgba(0, 0, 0, 0) ? Theme.surfaceMuted : control.fill, 1.05) : control.fill
        FocusRing { visible: control.visualFocus }
    }
}
