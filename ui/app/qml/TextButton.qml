import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// A text-only stadium button in the brand colour (or `textColor`), with an optional icon.
Button {
    id: control
    property string iconName
    property color textColor: Theme.brandText
    implicitHeight: 36
    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    focusPolicy: Qt.StrongFocus
    font.capitalization: Font.MixedCase
    font.weight: Font.DemiBold
    font.pixelSize: 14
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    contentItem: Row {
        spacing: 6
        layoutDirection: control.mirrored ? Qt.RightToLeft : Qt.LeftToRight
        AppIcon {
            visible: control.iconName !== ""
            name: control.iconName
            size: 18
            color: label.color
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            textFormat: Text.PlainText
            Accessible.ignored: true
            id: label
            text: control.text
            font: control.font
            color: control.enabled ? control.textColor : Theme.textMuted
            elide: Text.ElideRight
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: height / 2
        color: control.down || control.hovered ? Theme.alpha(control.textColor, 0.08) : "transparent"
        FocusRing { visible: control.visualFocus }
    }
}
