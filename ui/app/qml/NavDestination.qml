import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// One destination of the side navigation ("nav-" and the tab's name): the filled icon and
// the brand colour when selected; arrow keys move between destinations.
AbstractButton {
    id: control
    property int tabIndex
    property string key
    property string iconName
    property string title
    property bool extended
    property bool selected
    signal activated()
    signal moveFocus(int delta)

    objectName: "nav-" + key
    height: extended ? 48 : 64
    focusPolicy: Qt.StrongFocus
    checkable: false
    Accessible.role: Accessible.PageTab
    Accessible.name: title
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: activated()
    onClicked: activated()
    Keys.onReturnPressed: activated()
    Keys.onEnterPressed: activated()
    Keys.onSpacePressed: activated()
    Keys.onUpPressed: moveFocus(-1)
    Keys.onDownPressed: moveFocus(1)

    readonly property color tint: selected ? Theme.brand : Theme.textMuted

    background: Rectangle {
        radius: 16
        color: control.selected ? Theme.alpha(Theme.brand, 0.12) : (control.hovered ? Theme.alpha(Theme.textPrimary, 0.05) : "transparent")
        FocusRing { visible: control.visualFocus }
    }
    contentItem: Item {
        Row {
            visible: control.extended
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 16
            spacing: 14
            AppIcon {
                name: control.iconName
                size: 24
                color: control.tint
                rotation: control.iconName === "send" ? -0.5 * 180 / Math.PI : 0
            }
            Text {
                textFormat: Text.PlainText
                Accessible.ignored: true
                text: control.title
                color: control.selected ? Theme.brand : Theme.textMuted
                font.pixelSize: 15
                font.weight: control.selected ? Font.DemiBold : Font.Normal
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Column {
            visible: !control.extended
            anchors.centerIn: parent
            spacing: 4
            AppIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: control.iconName
                size: 24
                color: control.tint
                rotation: control.iconName === "send" ? -0.5 * 180 / Math.PI : 0
            }
            Text {
                textFormat: Text.PlainText
                Accessible.ignored: true
                anchors.horizontalCenter: parent.horizontalCenter
                text: control.title
                color: control.selected ? Theme.brand : Theme.textMuted
                font.pixelSize: 12
                font.weight: control.selected ? Font.DemiBold : Font.Normal
            }
        }
    }
}
