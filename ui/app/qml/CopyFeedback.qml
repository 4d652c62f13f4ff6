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
    // Sized by the control inside, which fills it.
    readonly property Item control: holder.children.length > 0 ? holder.children[0] : null
    implicitWidth: control ? control.implicitWidth : 0
    implicitHeight: control ? control.implicitHeight : 0
    onControlChanged: if (control) control.anchors.fill = holder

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
