import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The send selection: its heading and size, one row per group (three unless expanded), each
// with a remove button, and the toggle past three groups.
Rectangle {
    id: card
    objectName: "send-selection"
    readonly property var rows: Shell.selectionRows
    implicitHeight: body.implicitHeight + 28
    radius: Theme.cardRadius
    color: Theme.alpha(Theme.surface, 0.94)
    border.width: 1
    border.color: Theme.alpha(Theme.brand, 0.35)

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            Text {
                Accessible.name: text
                objectName: "send-selection-heading"
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.textPrimary
                text: Shell.selectionHeading
                Text {
                    textFormat: Text.PlainText
                    Accessible.name: text
                    anchors.left: parent.left
                    anchors.leftMargin: parent.implicitWidth
                    visible: Shell.selectionSize !== ""
                    text: "  ·  " + Shell.selectionSize
                    font: parent.font
                    color: Theme.brandText
                }
            }
            TextButton {
                objectName: "clear-send-selection"
                text: AppStrings.clearSelection
                onClicked: Shell.clearSelection()
            }
        }

        Repeater {
            model: Shell.selectionExpanded ? card.rows : card.rows.slice(0, 3)
            delegate: RowLayout {
                objectName: "send-selection-row-" + modelData.firstPath
                Layout.fillWidth: true
                spacing: 10
                AppIcon {
                    visible: modelData.icon !== ""
                    name: modelData.icon
                    size: 20
                    color: Theme.brand
                }
                MiddleEllipsisText {
                    Layout.fillWidth: true
                    fullText: modelData.label
                    lines: 2
                    color: Theme.textPrimary
                    font.pixelSize: 14
                }
                Text {
                    textFormat: Text.PlainText
                    Accessible.name: text
                    visible: modelData.sizeText !== ""
                    text: modelData.sizeText
                    font.family: Theme.tabularFamily
                    font.pixelSize: 13
                    color: Theme.textSecondary
                }
                RoundIconButton {
                    objectName: "remove-send-selection-" + modelData.firstPath
                    diameter: 28
                    iconSize: 16
                    iconName: "close"
                    tip: AppStrings.removeSelectedFile
                    onClicked: Shell.removeSelectionGroup(modelData.name)
                }
            }
        }

        TextButton {
            objectName: "toggle-send-selection"
            Layout.fillWidth: true
            visible: card.rows.length > 3
            iconName: Shell.selectionExpanded ? "expand_less" : "expand_more"
            text: Shell.selectionExpanded ? AppStrings.showFewerSelectedFiles
                                          : AppStrings.showAllSelectedFiles + " (" + Presentation.isolated("+" + (card.rows.length - 3)) + ")"
            onClicked: Shell.selectionExpanded = !Shell.selectionExpanded
        }
    }
}
