import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// A device's private name on this machine; empty shows the device's own name again.
AppDialog {
    id: dialog
    objectName: "device-remark-dialog"
    title: AppStrings.editDeviceRemark
    implicitWidth: 400
    property string identity
    property string deviceId
    property string ownName
    property string initialRemark
    readonly property var form: Settings.createRemarkForm(identity, deviceId, initialRemark)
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
        Layout.preferredHeight: Math.min(column.implicitHeight, 380)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: AppStrings.originalDeviceName + ": " + Presentation.isolated(dialog.ownName)
                textFormat: Text.PlainText
                clip: true
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 13
                color: Theme.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            NameField {
                id: field
                Layout.fillWidth: true
                inputKey: "device-remark-input"
                label: AppStrings.deviceRemark
                placeholder: dialog.ownName
                help: AppStrings.deviceRemarkHelp
                error: dialog.form ? dialog.form.error : ""
                text: dialog.initialRemark
                input.enabled: !dialog.saving
                onEdited: function(text) { if (dialog.form) dialog.form.text = text }
                onSubmitted: dialog.save()
                RoundIconButton {
                    objectName: "device-remark-clear"
                    visible: field.text !== ""
                    iconName: "close"
                    iconSize: 18
                    tip: AppStrings.clearRecords
                    enabled: !dialog.saving
                    onClicked: {
                        field.text = ""
                        dialog.form.clear()
                    }
                }
            }
        }
    }
    buttons: [
        OutlinedButton {
            objectName: "device-remark-cancel"
            Layout.fillWidth: true
            text: AppStrings.cancel
            enabled: !dialog.saving
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "device-remark-save"
            Layout.fillWidth: true
            text: AppStrings.save
            enabled: !dialog.saving
            onClicked: dialog.save()
        }
    ]
}
