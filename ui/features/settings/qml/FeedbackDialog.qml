import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// A message to the vendor, sent with the diagnostics lines; sends once, keeps the text when
// sending fails. At most 2,000 user-perceived characters: a longer message stays as it is, with
// its count in the error colour and Send disabled.
AppDialog {
    id: dialog
    objectName: "feedback-dialog"
    title: AppStrings.sendFeedback
    implicitWidth: 480 + 2 * padding
    property var lines: []
    readonly property var form: Settings.createFeedbackForm(lines)
    readonly property bool sending: form ? form.sending : false
    signal sent()
    escapeCloses: !sending

    onOpened: input.forceActiveFocus()

    TextMeter {
        id: meter
        text: input.text
        maxCharacters: 2000
    }
    Connections {
        target: dialog.form
        function onSent() {
            dialog.close()
            Settings.showSnackBar(AppStrings.feedbackSent, true)
            dialog.sent()
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(input.implicitHeight, 4 * 22 + 24), 8 * 22 + 24)
            TextArea {
                id: input
                objectName: "feedback-input"
                textFormat: TextEdit.PlainText
                placeholderText: AppStrings.feedbackHint
                wrapMode: TextArea.Wrap
                selectByMouse: true
                enabled: !dialog.sending
                font.pixelSize: 15
                Accessible.name: AppStrings.feedbackHint
                background: Rectangle {
                    radius: Theme.inputRadius
                    color: Theme.surfaceMuted
                    border.width: input.activeFocus || meter.tooLong ? 1.5 : 1
                    border.color: meter.tooLong ? Theme.error : input.activeFocus ? Theme.brand : Theme.border
                }
                onTextChanged: if (dialog.form) dialog.form.message = text
            }
        }
        Text {
            objectName: "feedback-count"
            Layout.alignment: Qt.AlignRight
            text: meter.characters + " / " + meter.maxCharacters
            textFormat: Text.PlainText
            font.family: Theme.tabularFamily
            font.pixelSize: 12
            color: meter.tooLong ? Theme.error : Theme.textMuted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            Layout.fillWidth: true
            text: AppStrings.feedbackLogsNotice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.textSecondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "feedback-failed"
            Layout.fillWidth: true
            visible: dialog.form ? dialog.form.failed : false
            text: AppStrings.feedbackFailed
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
    buttons: [
        Item { Layout.fillWidth: true },
        OutlinedButton {
            objectName: "cancel-feedback"
            text: AppStrings.cancel
            enabled: !dialog.sending
            onClicked: dialog.close()
        },
        FilledButton {
            id: send
            objectName: "submit-feedback"
            text: dialog.sending ? "" : AppStrings.send
            Accessible.name: AppStrings.send
            enabled: dialog.form ? dialog.form.canSend && !meter.tooLong : false
            onClicked: dialog.form.send()
            BusyIndicator {
                anchors.centerIn: parent
                width: 18
                height: 18
                visible: dialog.sending
                running: visible
            }
        }
    ]
}
