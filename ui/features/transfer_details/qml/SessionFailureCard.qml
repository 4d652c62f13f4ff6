import QtQuick
import Pelvane.App
import Pelvane.Runtime

// Why the transfer failed, what is safely saved, what to do next and, for an unknown failure
// of a send, the diagnostics.
Item {
    id: card
    property var figures   // FailureFigures
    property string transferId
    signal diagnostics()
    readonly property color tone: figures.warning ? Theme.warning : Theme.error
    objectName: "details-failure-card"
    implicitHeight: Math.max(badge.height, lines.height) + 32 + 10

    Rectangle {
        anchors.fill: parent
        anchors.bottomMargin: 10
        radius: Theme.cardRadius
        color: Theme.alpha(card.tone, 0.08)
        border.width: 1
        border.color: Theme.alpha(card.tone, 0.25)
    }
    // Positioners, not layouts: wrapped lines take their height from a width fixed here.
    Row {
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 14
        Rectangle {
            id: badge
            width: 40
            height: 40
            radius: 20
            color: Theme.alpha(card.tone, 0.14)
            DetailsIcon {
                anchors.centerIn: parent
                name: card.figures.warning ? "warning" : "error_outline"
                size: 22
                color: card.tone
            }
        }
        Column {
            id: lines
            width: parent.width - badge.width - parent.spacing
            spacing: 6
            Text {
                objectName: "details-failure-text"
                width: parent.width
                text: card.figures.failureText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 15
                font.weight: Font.Bold
                color: card.tone
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "details-symlink-summary"
                visible: text !== ""
                width: parent.width
                text: Presentation.current.displayText(card.figures.symlinkText)
                textFormat: Text.PlainText
                clip: true
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "details-verified-saved"
                visible: text !== ""
                width: parent.width
                text: card.figures.verifiedText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.tabularFamily
                font.pixelSize: 13
                color: Theme.textPrimary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "details-failure-hint"
                visible: text !== ""
                width: parent.width
                text: card.figures.hint
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                visible: card.figures.showDiagnostics
                width: parent.width
                height: diagnosticsButton.implicitHeight
                TextButton {
                    id: diagnosticsButton
                    objectName: "details-error-diagnostics-" + card.transferId
                    anchors.right: parent.right
                    iconName: "info"
                    text: AppStrings.transferDetailsViewDiagnostics
                    onClicked: card.diagnostics()
                }
            }
        }
    }
}
