import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// A stadium-shaped button filled with the brand colour (or `fill`), its text as written.
Button {
    id: control
    property color fill: Theme.brandFill
    property color textColor: Theme.onPrimary
    property string iconName
    implicitWidth: Math.max(88, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: 40
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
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
        spacing: 8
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
        implicitHeight: 40
        radius: height / 2
        color: control.enabled ? (control.down ? Qt.darker(control.fill, 1.15) : control.fill) : Theme.border
        FocusRing { visible: control.visualFocus }
    }
}
