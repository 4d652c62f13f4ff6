import QtQuick
import QtQuick.Layouts

// The action row of a prompt surface: more than two actions under 420 pixels stack in list
// order (primary on top); otherwise one row in reverse order, the primary action at the end.
Item {
    id: row
    property var actions: []
    readonly property bool stacked: actions.length > 2 && width < 420
    implicitHeight: stacked ? column.implicitHeight : line.implicitHeight

    ColumnLayout {
        id: column
        visible: row.stacked
        width: row.width
        spacing: 8
        Repeater {
            model: row.stacked ? row.actions : []
            delegate: PromptActionButton { Layout.fillWidth: true; spec: modelData }
        }
    }
    RowLayout {
        id: line
        visible: !row.stacked
        width: row.width
        spacing: 10
        // Reverse order on screen; tab order still reaches the primary action first.
        Repeater {
            model: row.stacked ? [] : row.actions.slice().reverse()
            delegate: PromptActionButton {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spec: modelData
            }
        }
    }
}
