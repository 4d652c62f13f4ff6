import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// The controller's message until dismissed, with a copy control for its diagnostic detail.
Rectangle {
    id: banner
    objectName: "dashboard-message"
    readonly property var controller: Shell.controller
    implicitHeight: content.implicitHeight + 24
    radius: 14
    color: Theme.alpha(Theme.error, 0.10)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: messageText.text
    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        AppIcon { name: "info"; size: 20; color: Theme.error }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            id: messageText
            objectName: "dashboard-message-text"
            Layout.fillWidth: true
            text: Presentation.current.localizedMessage(banner.controller.message || undefined)
            wrapMode: Text.Wrap
            color: Theme.textPrimary
        }
        CopyFeedback {
            id: copy
            text: banner.controller.messageDetail !== "" ? banner.controller.messageDetail : undefined
            visible: banner.controller.messageDetail !== ""
            TextButton {
                objectName: "copy-message-diagnostic"
                text: copy.copied ? AppStrings.copied : AppStrings.copy
                iconName: copy.copied ? "check" : "copy"
                textColor: copy.copied ? Theme.success : Theme.brandText
                enabled: copy.canCopy
                onClicked: copy.copy()
            }
        }
        TextButton {
            objectName: "dashboard-message-dismiss"
            text: AppStrings.dismiss
            onClicked: banner.controller.clearMessage()
        }
    }
}
