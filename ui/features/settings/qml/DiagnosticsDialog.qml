import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// The engine's live log (no fixed lines) or a fixed report (the storage scan), one selectable
// monospace line per row in a lazy list; Copy all copies the lines taken when the dialog was
// built; Send feedback sends the lines shown with a message.
AppDialog {
    id: dialog
    objectName: "diagnostics-dialog"
    // A list of lines, or undefined for the live log.
    property var fixedLines: undefined
    readonly property bool isFixed: fixedLines !== undefined && fixedLines !== null
    property string copyText: ""
    title: isFixed ? AppStrings.storageUsage : AppStrings.liveDiagnostics
    padding: 16
    width: parent ? parent.width - 32 : 600

    DiagnosticsLines {
        id: lines
        fixed: dialog.isFixed
        fixedLines: dialog.isFixed ? dialog.fixedLines : []
        controller: Shell.controller
    }
    Component.onCompleted: copyText = lines.joined()
    Component { id: feedback; FeedbackDialog {} }

    Item {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.round((dialog.parent ? dialog.parent.height : 600) * 0.62)
        Text {
            objectName: "diagnostics-empty"
            anchors.centerIn: parent
            visible: lines.count === 0
            text: AppStrings.noDiagnosticEvents
            textFormat: Text.PlainText
            color: Theme.textMuted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "diagnostics-list"
            anchors.fill: parent
            clip: true
            model: lines
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            Accessible.name: dialog.title
            ScrollBar.vertical: ScrollBar {}
            // Follows the log while the newest line is in view.
            property bool following: true
            onMovementEnded: following = atYEnd
            onCountChanged: if (following) Qt.callLater(positionViewAtEnd)
            Component.onCompleted: positionViewAtEnd()
            // Heights set by hand, not by a Column: a positioner inside the popup, hidden
            // until it opens, measures zero and the list would build every row at once. They
            // come from a hidden Text: bound to the TextEdit's own, the window redrew without end.
            delegate: Item {
                id: row
                width: ListView.view.width
                height: lineHeight.implicitHeight + (index < list.count - 1 ? 16 : 0)
                required property string line
                required property int index
                Text {
                    id: lineHeight
                    visible: false
                    width: parent.width
                    text: row.line
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    font: lineText.font
                }
                TextEdit {
                    id: lineText
                    width: parent.width
                    height: lineHeight.implicitHeight
                    text: row.line
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    activeFocusOnTab: false
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: Theme.textPrimary
                    selectionColor: Theme.alpha(Theme.brand, 0.3)
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextEdit.AlignLeft
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Rectangle {
                    y: lineHeight.implicitHeight + 7
                    width: parent.width
                    height: 1
                    visible: row.index < list.count - 1
                    color: Theme.border
                }
            }
        }
    }
    buttons: [
        OutlinedButton {
            objectName: "close-diagnostics"
            Layout.minimumWidth: 72
            Layout.minimumHeight: 40
            text: AppStrings.close
            onClicked: dialog.close()
        },
        Item { Layout.fillWidth: true },
        CopyFeedback {
            id: copy
            text: dialog.copyText
            implicitWidth: copyButton.implicitWidth
            implicitHeight: copyButton.implicitHeight
            OutlinedButton {
                id: copyButton
                objectName: "copy-diagnostics"
                iconName: copy.copied ? "check" : "copy"
                text: copy.copied ? AppStrings.copied : AppStrings.copyAll
                onClicked: copy.copy()
            }
        },
        FilledButton {
            objectName: "send-feedback"
            text: AppStrings.sendFeedback
            onClicked: {
                const sheet = feedback.createObject(dialog.parent, {lines: lines.currentLines(), destroyOnClose: true})
                sheet.sent.connect(function() { if (dialog.opened) dialog.close() })
                sheet.open()
            }
        }
    ]
}
