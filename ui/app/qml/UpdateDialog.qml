import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The update dialog (a notice offers a newer version) or, when `ready`, the update-ready
// dialog (a downloaded package is staged). A required update's dialog has no way out but its
// filled button; closing the update dialog any other way postpones the reminder.
AppDialog {
    id: dialog
    property bool ready: false
    readonly property QtObject updates: Shell.updates
    readonly property bool required: !ready && updates !== null && updates.action === "required"
    readonly property bool toStore: updates !== null
                                    && (updates.storeChannel || (updates.websiteChannel && !updates.canSelfUpdate))
    readonly property string version: updates ? updates.noticeVersion : ""
    readonly property string message: updates ? updates.noticeMessage(AppStrings.localeName) : ""
    property bool chosen: false

    objectName: ready ? "update-ready-dialog" : "update-dialog"
    escapeCloses: !required
    implicitWidth: 480
    title: ready ? AppStrings.updateReadyTitle(version)
         : required ? AppStrings.updateRequired + " · " + version
         : AppStrings.updateAvailable(version)
    onClosed: Shell.updateDialogEnded(!ready && !chosen)

    AppIcon {
        name: dialog.ready ? "download" : "new_release"
        size: 32
        color: Theme.brand
    }
    ScrollView {
        objectName: "update-message"
        visible: bodyText.text !== ""
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(bodyText.implicitHeight, 240)
        implicitWidth: 432
        clip: true
        Text {
            id: bodyText
            width: dialog.availableWidth
            text: dialog.ready ? (dialog.message !== "" ? dialog.message + "\n\n" + AppStrings.updateStaged : AppStrings.updateStaged)
                               : dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            font.pixelSize: 15
            Accessible.name: text
        }
    }

    buttons: [
        OutlinedButton {
            objectName: dialog.ready ? "update-install-on-quit" : "update-later"
            visible: !dialog.required
            Layout.fillWidth: true
            text: dialog.ready ? AppStrings.updateInstallOnQuit : AppStrings.updateLater
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: dialog.ready ? "update-restart-now" : "update-go"
            Layout.fillWidth: true
            text: dialog.ready ? AppStrings.updateRestartNow
                : dialog.toStore ? AppStrings.updateGoToStore : AppStrings.updateDownloadAndInstall
            onClicked: {
                dialog.chosen = true
                dialog.close()
                if (dialog.ready) Shell.restartToUpdate()
                else Shell.runUpdateAction()
            }
        }
    ]
}
