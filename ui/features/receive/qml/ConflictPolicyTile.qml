import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The conflict policy as a settings row; a tap opens the policy dialog.
AbstractButton {
    id: tile
    objectName: "settings-conflict-policy"
    readonly property var titles: [AppStrings.ask, AppStrings.rename, AppStrings.overwrite, AppStrings.skip]
    enabled: !Shell.receivePreferencesBusy
    implicitHeight: 64
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: AppStrings.conflictPolicySetting
    Accessible.description: titles[Shell.conflictPolicy]
    Accessible.onPressAction: if (enabled) openDialog()
    onClicked: openDialog()
    Keys.onReturnPressed: if (enabled) openDialog()
    Keys.onEnterPressed: if (enabled) openDialog()

    function openDialog() {
        const dialog = policyDialog.createObject(tile, {current: Shell.conflictPolicy, destroyOnClose: true})
        dialog.chosen.connect(function(policy) { Shell.changeConflictPolicy(policy) })
        dialog.open()
    }
    Component { id: policyDialog; ConflictPolicyDialog {} }

    background: Rectangle {
        radius: 14
        color: tile.hovered ? Theme.alpha(Theme.textPrimary, 0.04) : "transparent"
        FocusRing { visible: tile.visualFocus }
    }
    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            implicitWidth: 34; implicitHeight: 34; radius: 9
            color: Theme.surfaceMuted
            border.width: 1
            border.color: Theme.border
            AppIcon { anchors.centerIn: parent; name: "rule_folder"; size: 18; color: Theme.textPrimary }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: AppStrings.conflictPolicySetting
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.textPrimary
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: tile.titles[Shell.conflictPolicy]
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: Theme.textSecondary
            }
        }
        AppIcon { name: "chevron"; size: 20; color: Theme.textMuted; mirror: tile.mirrored }
    }
}
