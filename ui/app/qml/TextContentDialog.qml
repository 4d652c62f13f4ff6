import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The text of a text or clipboard-text transfer, with a copy button that closes the dialog
// 800 ms after the copy.
AppDialog {
    id: dialog
    property string transferId
    property int state: 0  // 0 loading, 1 loaded, 2 unavailable
    property string content
    readonly property var pieces: state === 1 ? TextPieces.split(content) : []
    readonly property var task: Shell.transferById(transferId)
    objectName: "received-text-dialog-" + transferId
    title: task && task.isClipboard ? AppStrings.clipboardText : AppStrings.textTransfer
    implicitWidth: 560

    Component.onCompleted: Shell.requestTransferText(transferId)
    Connections {
        target: Shell
        function onTransferText(id, ok, text) {
            if (id !== dialog.transferId) return
            dialog.content = text
            dialog.state = ok ? 1 : 2
        }
    }

    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: 320
        implicitWidth: 512
        implicitHeight: 320
        BusyIndicator {
            anchors.centerIn: parent
            visible: dialog.state === 0
            running: visible
        }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            anchors.centerIn: parent
            visible: dialog.state === 2
            text: AppStrings.textPreviewUnavailable
            color: Theme.textSecondary
        }
        // In pieces that the list lays out as they scroll into view: a long text laid out whole
        // stops the window. Copy takes the whole text.
        ListView {
            id: pages
            objectName: "received-text-content"
            anchors.fill: parent
            visible: dialog.state === 1
            model: dialog.pieces
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            activeFocusOnTab: true
            keyNavigationEnabled: true
            ScrollBar.vertical: ScrollBar { id: bar }
            Accessible.role: Accessible.List
            Accessible.name: dialog.title
            delegate: TextEdit {
                required property string modelData
                objectName: "received-text-piece"
                width: pages.width - bar.width
                text: modelData
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                activeFocusOnTab: false
                wrapMode: TextEdit.Wrap
                leftPadding: 4
                rightPadding: 4
                font.pixelSize: 14
                color: Theme.textPrimary
                selectionColor: Theme.alpha(Theme.brand, 0.3)
                selectedTextColor: Theme.textPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    buttons: [
        OutlinedButton {
            objectName: "close-received-text"
            Layout.fillWidth: true
            text: AppStrings.close
            onClicked: dialog.close()
        },
        CopyFeedback {
            id: copy
            Layout.fillWidth: true
            visible: dialog.state === 1
            text: dialog.content
            FilledButton {
                objectName: "copy-received-text"
                text: copy.copied ? AppStrings.copied : AppStrings.copy
                iconName: copy.copied ? "check" : "copy"
                onClicked: {
                    copy.copy()
                    closer.restart()
                }
            }
        }
    
    ]
    Timer {
        id: closer
        interval: 800
        onTriggered: if (dialog.opened) dialog.close()
    }
}
