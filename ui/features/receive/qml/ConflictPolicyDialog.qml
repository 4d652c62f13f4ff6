import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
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
                    id: option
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
                    // The texts keep clear of the radio mark, on whichever side the style puts it
                    // (placed by hand: a positioner would mirror the space once more).
                    contentItem: Item {
                        id: texts
                        readonly property real markSpace: option.indicator ? option.indicator.width + option.spacing : 0
                        implicitHeight: titleText.implicitHeight + helpText.implicitHeight
                        Text {
                            id: titleText
                            objectName: "conflict-policy-title-" + dialog.names[index]
                            x: option.mirrored ? texts.markSpace : 0
                            width: Math.max(0, texts.width - texts.markSpace)
                            horizontalAlignment: Text.AlignLeft
                            text: dialog.titles[index]
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Theme.textPrimary
                        }
                        Text {
                            id: helpText
                            objectName: "conflict-policy-help-" + dialog.names[index]
                            x: titleText.x
                            y: titleText.height
                            width: titleText.width
                            horizontalAlignment: Text.AlignLeft
                            text: dialog.helps[index]
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: Theme.textSecondary
                        }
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
