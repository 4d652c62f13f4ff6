import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// The diagnostic text of a failed transfer, selectable and copyable.
AppDialog {
    id: dialog
    property var task
    readonly property string diagnostic: task ? Presentation.current.taskDiagnostic(task) : ""
    objectName: "error-dialog-" + (task ? task.transferId : "")
    title: AppStrings.transferErrorDetails
    implicitWidth: 560
    ScrollView {
        implicitWidth: 512
        contentWidth: availableWidth
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(diagnosticText.implicitHeight, 360)
        TextArea {
            id: diagnosticText
            objectName: "error-diagnostic-text"
            text: dialog.diagnostic
            readOnly: true
            selectByMouse: true
            wrapMode: TextArea.Wrap
            textFormat: TextEdit.PlainText
            font.family: Theme.tabularFamily
            Accessible.name: dialog.title
        }
    }
    buttons: [
        Item { Layout.fillWidth: true },
        CopyFeedback {
            id: copy
            text: dialog.diagnostic
            OutlinedButton {
                objectName: "copy-error-details"
                text: copy.copied ? AppStrings.copied : AppStrings.copy
                iconName: copy.copied ? "check" : "copy"
                textColor: copy.copied ? Theme.success : Theme.textPrimary
                onClicked: copy.copy()
            }
        },
        FilledButton {
            objectName: "close-error-details"
            text: AppStrings.close
            onClicked: dialog.close()
        }
    
    ]
}
