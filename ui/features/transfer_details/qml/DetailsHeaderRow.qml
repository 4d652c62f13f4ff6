import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The status badge, the status title, the item-progress pill and the collapse button.
RowLayout {
    id: row
    property var figures      // HeaderFigures
    signal collapse()
    readonly property color tone: Tones.color(figures.tone)
    readonly property color tint: figures.subtleBadge ? Theme.surfaceMuted : Theme.alpha(tone, figures.tintAlpha)
    spacing: 12

    Item {
        Layout.preferredWidth: 48
        Layout.preferredHeight: 48
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: row.tint
            DetailsIcon {
                anchors.centerIn: parent
                name: row.figures.icon
                size: 24
                color: row.tone
            }
        }
        Rectangle {
            objectName: "details-status-dot"
            visible: row.figures.showDot
            width: 14
            height: 14
            radius: 7
            x: parent.width - width + 1
            y: -1
            color: row.figures.dotSuccess ? Theme.success : row.tone
            border.width: 2.5
            border.color: Theme.background
        }
    }
    Text {
        objectName: "details-status-title"
        Layout.fillWidth: true
        text: row.figures.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 24
        font.weight: Font.ExtraBold
        color: row.figures.titleInTone ? row.tone : Theme.textPrimary
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Rectangle {
        objectName: "details-item-pill"
        visible: row.figures.pill !== ""
        Layout.preferredHeight: 28
        Layout.preferredWidth: pillText.implicitWidth + 24
        radius: height / 2
        color: row.tint
        Text {
            id: pillText
            anchors.centerIn: parent
            text: row.figures.pill
            textFormat: Text.PlainText
            font.family: Theme.tabularFamily
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: row.tone
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    RoundIconButton {
        objectName: "transfer-details-collapse"
        iconName: "expand_more"
        tip: AppStrings.transferDetailsCollapseTooltip
        fill: Theme.surfaceMuted
        onClicked: row.collapse()
    }
}
