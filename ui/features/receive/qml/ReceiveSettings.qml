import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The receive preferences: in full form the conflict-policy tile; in both forms a line for a
// failed save, which stays on every tab until the preferences clear it.
ColumnLayout {
    id: block
    property bool compact: true
    readonly property string errorCode: Shell.receiveErrorCode
    spacing: 6

    ConflictPolicyTile {
        visible: !block.compact
        Layout.fillWidth: true
    }
    Text {
        textFormat: Text.PlainText
        Accessible.name: text
        objectName: "receive-settings-failure"
        Layout.fillWidth: true
        Layout.topMargin: 4
        visible: block.errorCode !== ""
        text: block.errorCode === "settings" ? AppStrings.messageFolderOpenFailed
            : block.errorCode === "conflict_settings" ? AppStrings.messageConflictPolicySaveFailed
            : block.errorCode === "album_denied" ? AppStrings.receivePhotosDenied
            : AppStrings.receiveSaveFailure
        wrapMode: Text.Wrap
        color: Theme.error
        font.pixelSize: 13
    }
}
