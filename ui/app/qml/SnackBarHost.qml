import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// Transient messages at the bottom of the window: one at a time; `replace` hides the one on
// screen first, every other message waits its turn.
Item {
    id: host
    height: bar.visible ? bar.height + 24 : 0
    property var queue: []
    property string current: ""

    function show(text, replace) {
        if (replace) {
            queue = []
            current = text
            timer.restart()
            return
        }
        if (current === "") {
            current = text
            timer.restart()
        } else {
            queue = queue.concat([text])
        }
    }
    function next() {
        if (queue.length > 0) {
            current = queue[0]
            queue = queue.slice(1)
            timer.restart()
        } else {
            current = ""
        }
    }

    Timer {
        id: timer
        interval: 4000
        onTriggered: host.next()
    }

    Rectangle {
        id: bar
        objectName: "snackBar"
        visible: host.current !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, Math.max(280, message.implicitWidth + 32))
        height: message.implicitHeight + 28
        radius: 12
        color: Theme.dark ? "#E4E6EB" : "#2A2E38"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: host.current
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            id: message
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.margins: 14
            text: host.current
            wrapMode: Text.Wrap
            clip: true
            verticalAlignment: Text.AlignVCenter
            color: Theme.dark ? "#121419" : "#F1F3F7"
        }
    }
}
