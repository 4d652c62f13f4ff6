import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// A tooltip whose text is always plain: a peer's name in it is never read as markup.
ToolTip {
    id: tip
    delay: 500
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        color: Theme.dark ? "#121419" : "#F1F3F7"
    }
    background: Rectangle {
        radius: 8
        color: Theme.dark ? "#E4E6EB" : "#2A2E38"
    }
}
