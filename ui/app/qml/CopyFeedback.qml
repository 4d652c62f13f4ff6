import QtQuick
import Pelvane.App

// Copies `text` to the clipboard and shows a copied state for 1,500 ms after the last copy.
// Without a text (undefined) the control inside has no action.
Item {
    id: feedback
    property var text
    property bool copied: false
    readonly property bool canCopy: text !== undefined && text !== null
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function copy() {
        if (!canCopy) return
        SystemClipboard.setText(String(text))
        copied = true
        reset.restart()
    }

    Timer {
        id: reset
        interval: 1500
        onTriggered: feedback.copied = false
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
