import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The buttons that fit the transfer's status, in reading order; engine commands are disabled
// while one runs. A row of two shares the width, a single button spans it (a text button is
// centred).
Rectangle {
    id: bar
    property var buttons        // ActionBarModel
    property bool narrow: false
    signal triggered(int action)
    objectName: "details-action-bar"
    color: Theme.surface
    implicitHeight: grid.implicitHeight + 28
    Rectangle { width: parent.width; height: 1; color: Theme.border }

    GridLayout {
        id: grid
        anchors.horizontalCenter: parent.horizontalCenter
        y: 14
        width: bar.narrow ? Math.min(parent.width - 32, 680 - 32) : parent.width - 32
        columns: bar.buttons ? bar.buttons.columns : 1
        columnSpacing: 10
        rowSpacing: 8
        Repeater {
            model: bar.buttons
            Item {
                id: slot
                required property string key
                required property int action
                required property int form
                required property string icon
                required property string label
                required property bool enabled
                required property int row
                required property int column
                required property int span
                Layout.row: row
                Layout.column: column
                Layout.columnSpan: span
                Layout.fillWidth: form !== 2
                Layout.preferredWidth: form !== 2 ? 1 : implicitWidth
                Layout.alignment: Qt.AlignHCenter
                implicitHeight: loader.item ? loader.item.implicitHeight : 0
                implicitWidth: loader.item ? loader.item.implicitWidth : 0
                Loader {
                    id: loader
                    anchors.fill: parent
                    sourceComponent: slot.form === 0 ? filled : slot.form === 1 ? outlined : textual
                }
                Component {
                    id: filled
                    FilledButton {
                        objectName: slot.key
                        text: slot.label
                        iconName: slot.icon
                        enabled: slot.enabled
                        onClicked: bar.triggered(slot.action)
                    }
                }
                Component {
                    id: outlined
                    OutlinedButton {
                        objectName: slot.key
                        text: slot.label
                        iconName: slot.icon
                        enabled: slot.enabled
                        onClicked: bar.triggered(slot.action)
                    }
                }
                Component {
                    id: textual
                    TextButton {
                        objectName: slot.key
                        text: slot.label
                        iconName: slot.icon
                        textColor: Theme.textSecondary
                        enabled: slot.enabled
                        onClicked: bar.triggered(slot.action)
                    }
                }
            }
        }
    }
}
