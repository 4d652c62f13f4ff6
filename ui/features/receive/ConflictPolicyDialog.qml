import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// The four conflict policies as a radio list; a row closes the dialog with its policy (the
// current one included); cancel closes it without one. Arrow keys move within the list.
AppDialog {
    id: dialog
    property int current: 0
    signal chosen(int policy)
    title: AppStrings.conflictPolicySetting
    implicitWidth: 520
    readonly property var names: ["ask", "rename", "overwrite", "skip"]
    readonly property var titles: [AppStrings.ask, AppStrings.rename, AppStrings.overwrite, AppStrings.skip]
    readonly property var helps: [AppStrings.conflictPolicyAskHelp, AppStrings.conflictPolicyRenameHelp,
                                  AppStrings.conflictPolicyOverwriteHelp, AppStrings.conflictPolicySkipHelp]
    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(list.implicitHeight, 420)
        clip: true
        contentWidth: availableWidth
        Column {
            id: list
            width: parent.width
            spacing: 4
            Repeater {
                model: 4
                delegate: RadioDelegate {
                    objectName: "conflict-policy-" + dialog.names[index]
                    width: list.width
                    checked: index === dialog.current
                    text: dialog.titles[index]
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: text
                    Accessible.description: dialog.helps[index]
                    Accessible.onPressAction: choose()
                    Component.onCompleted: if (checked) forceActiveFocus()
                    Keys.onReturnPressed: choose()
                    Keys.onEnterPressed: choose()
                    Keys.onUpPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onDownPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    function choose() {
                        dialog.close()
                        dialog.chosen(index)
                    }
                    onClicked: choose()
                    contentItem: Column {
                        leftPadding: 40
                        Text { text: dialog.titles[index]; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.textPrimary }
                        Text { width: list.width - 60; text: dialog.helps[index]; wrapMode: Text.Wrap; font.pixelSize: 13; color: Theme.textSecondary }
                    }
                }
            }
        }
    }
    buttons: [
        Item { Layout.fillWidth: true },
        OutlinedButton {
            objectName: "conflict-policy-cancel"
            text: AppStrings.cancel
            onClicked: dialog.close()
        }
    
    ]
}
