import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// Records a new screenshot hotkey: the keys a binding can name go to the recorder; Escape
// closes with false; Tab, Return and Space travel on, so Reset, Disable, Cancel and Save are
// reachable from the keyboard. Save applies the pending binding through the shell and closes
// only when the host registered it.
AppDialog {
    id: dialog
    objectName: "screenshot-hotkey-dialog"
    title: AppStrings.screenshotHotkey
    implicitWidth: 420 + 2 * padding
    property bool saved: false
    readonly property bool linux: Qt.platform.os !== "osx"
    signal finishedWith(bool saved)
    escapeCloses: !recorder.saving

    onOpened: recorder.forceActiveFocus(Qt.OtherFocusReason)
    onClosed: finishedWith(saved)

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            id: frame
            Layout.fillWidth: true
            implicitHeight: inner.implicitHeight + 32
            radius: 14
            color: Theme.surfaceMuted
            border.width: recorder.activeFocus ? 2 : 1.5
            border.color: recorder.error !== "" ? Theme.error : Theme.alpha(Theme.brand, 0.45)
            HotkeyRecorder {
                id: recorder
                objectName: "screenshot-hotkey-recorder"
                anchors.fill: parent
                operations: Settings.hotkeys
                focus: true
                Accessible.role: Accessible.EditableText
                Accessible.name: AppStrings.screenshotHotkey
                Accessible.description: keyLabel.text
                onFinished: function(saved) {
                    dialog.saved = saved
                    dialog.close()
                }
            }
            ColumnLayout {
                id: inner
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 6
                Text {
                    id: keyLabel
                    objectName: "screenshot-hotkey-label"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: recorder.hasDraft ? recorder.label : AppStrings.screenshotHotkeyDisabled
                    textFormat: Text.PlainText
                    font.pointSize: 22
                    font.bold: true
                    font.letterSpacing: 1.2
                    color: Theme.textPrimary
                    LayoutMirroring.enabled: false
                    Accessible.ignored: true
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: dialog.linux ? AppStrings.screenshotHotkeyHintLinux : AppStrings.screenshotHotkeyHint
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.textMuted
                    Accessible.ignored: true
                }
            }
        }
        Text {
            objectName: "screenshot-hotkey-error"
            Layout.fillWidth: true
            visible: recorder.error !== ""
            text: recorder.error === "invalid" ? (dialog.linux ? AppStrings.screenshotHotkeyInvalidLinux : AppStrings.screenshotHotkeyInvalid)
                : recorder.error === "conflict" ? AppStrings.screenshotHotkeyConflict
                : recorder.error === "failed" ? AppStrings.screenshotHotkeyFailed : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Flow {
            Layout.fillWidth: true
            spacing: 4
            TextButton {
                objectName: "screenshot-hotkey-reset"
                text: AppStrings.screenshotHotkeyReset
                enabled: !recorder.saving
                onClicked: recorder.reset()
            }
            TextButton {
                objectName: "screenshot-hotkey-disable"
                text: AppStrings.screenshotHotkeyDisable
                enabled: !recorder.saving
                onClicked: recorder.disable()
            }
        }
    }
    buttons: [
        Item { Layout.fillWidth: true },
        OutlinedButton {
            objectName: "screenshot-hotkey-cancel"
            text: AppStrings.cancel
            enabled: !recorder.saving
            onClicked: {
                dialog.saved = false
                dialog.close()
            }
        },
        FilledButton {
            objectName: "screenshot-hotkey-save"
            text: AppStrings.save
            enabled: !recorder.saving
            onClicked: recorder.save()
        }
    ]
}
