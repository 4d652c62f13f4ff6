import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// Typing or pasting a text to send: at most 262,144 characters (user-perceived ones) and
// 1,048,576 UTF-8 bytes. A longer text stays as it is, with the error and Save disabled; Save
// hands the text, exactly as typed, to the shell.
AppDialog {
    id: dialog
    objectName: "text-entry-dialog"
    title: AppStrings.textTransfer
    implicitWidth: 560
    property bool empty: true
    readonly property bool tooLong: meter.tooLong
    property bool pasteTooLong: false
    property bool pasteFailed: false

    function update(text) {
        empty = text.length === 0
        pasteTooLong = false
        pasteFailed = false
    }
    function paste() {
        const clip = SystemClipboard.text()
        if (clip === undefined || !dialog.opened) return
        let start = input.selectionStart, end = input.selectionEnd
        if (start < 0 || end < 0) { start = input.length; end = input.length }
        const current = input.text
        const next = current.substring(0, start) + clip + current.substring(end)
        if (TextLimits.exceedsLimit(next)) {
            pasteTooLong = true
            return
        }
        input.text = next
        input.cursorPosition = start + clip.length
        update(next)
    }

    onOpened: input.forceActiveFocus()

    TextMeter {
        id: meter
        text: input.text
        maxCharacters: TextLimits.maxCharacters()
        maxBytes: TextLimits.maxBytes()
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(input.implicitHeight, 4 * 22 + 24), 8 * 22 + 24)
            TextArea {
                textFormat: TextEdit.PlainText
                id: input
                objectName: "text-entry-input"
                placeholderText: AppStrings.textEntryHint
                wrapMode: TextArea.Wrap
                selectByMouse: true
                font.pixelSize: 15
                Accessible.name: AppStrings.textEntryHint
                background: Rectangle {
                    radius: Theme.inputRadius
                    color: Theme.surfaceMuted
                    border.width: input.activeFocus ? 1.5 : 0
                    border.color: Theme.brand
                }
                onTextChanged: dialog.update(text)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text {
                textFormat: Text.PlainText
                Accessible.name: text
                objectName: "text-entry-error"
                Layout.fillWidth: true
                visible: text !== ""
                text: dialog.tooLong || dialog.pasteTooLong ? AppStrings.textTooLarge : dialog.pasteFailed ? AppStrings.textPasteFailed : ""
                color: Theme.error
                wrapMode: Text.Wrap
                font.pixelSize: 13
            }
            Text {
                objectName: "text-entry-count"
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: meter.characters + " / " + meter.maxCharacters
                font.family: Theme.tabularFamily
                font.pixelSize: 12
                color: meter.tooLong ? Theme.error : Theme.textMuted
            }
        }
    }
    buttons: [
        OutlinedButton {
            objectName: "text-entry-cancel"
            text: AppStrings.cancel
            onClicked: dialog.close()
        },
        OutlinedButton {
            objectName: "paste-text"
            text: AppStrings.pasteText
            iconName: "paste"
            onClicked: dialog.paste()
        },
        Item { Layout.fillWidth: true },
        FilledButton {
            objectName: "confirm-text"
            text: AppStrings.save
            enabled: !dialog.empty && !dialog.tooLong && !dialog.pasteTooLong
            onClicked: {
                const text = input.text
                dialog.close()
                Shell.submitText(text)
            }
        }
    
    ]
}
