import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// Renames this device: the engine validates and stores the name; the dialog edits it, offers
// a generated one and shows the engine's verdict.
AppDialog {
    id: dialog
    objectName: "device-name-dialog"
    title: AppStrings.editDeviceName
    implicitWidth: 400
    property string name
    readonly property var form: Settings.createDeviceNameForm(name)
    readonly property bool saving: form ? form.saving : false
    escapeCloses: !saving

    function save() { if (form && !form.saving) form.save() }
    onOpened: field.input.forceActiveFocus()
    Connections {
        target: dialog.form
        function onAccepted() { dialog.close() }
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(field.implicitHeight, 360)
        contentWidth: availableWidth
        NameField {
            id: field
            width: parent.width
            inputKey: "device-name-input"
            label: AppStrings.deviceName
            help: AppStrings.deviceNameHelp
            error: dialog.form ? dialog.form.error : ""
            text: dialog.name
            input.enabled: !dialog.saving
            onEdited: function(text) { if (dialog.form) dialog.form.text = text }
            onSubmitted: dialog.save()
            RoundIconButton {
                objectName: "device-name-regenerate"
                iconName: "refresh"
                iconSize: 20
                tip: AppStrings.regenerateDeviceName
                enabled: !dialog.saving
                onClicked: {
                    dialog.form.regenerate()
                    field.text = dialog.form.text
                    field.input.cursorPosition = field.input.length
                }
            }
        }
    }
    buttons: [
        OutlinedButton {
            objectName: "device-name-cancel"
            Layout.fillWidth: true
            text: AppStrings.cancel
            enabled: !dialog.saving
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "device-name-save"
            Layout.fillWidth: true
            text: AppStrings.save
            enabled: !dialog.saving
            onClicked: dialog.save()
        }
    ]
}
