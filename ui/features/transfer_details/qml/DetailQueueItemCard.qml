import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// One item of the queue as the detail record reports it: waiting, transferring (with the file
// being written or sent inside a folder) or completed.
Card {
    id: card
    // The row's texts (DetailQueueModel roles).
    property string name
    property string icon
    property bool isDirectory: false
    property int form: 0          // 0 waiting, 1 transferring, 2 completed
    property int accentTone: 0
    property real progress: 0
    property string percent
    property string sizeText
    property string pill          // waiting and completed: the status pill's text and icon
    property string pillIcon
    property string figures
    property string rateText
    property bool hasChild: false
    property bool childMarked: false
    property string childBefore
    property string childName
    property string childAfter
    property string childFigures
    // false: the name is cut at its end instead (the benchmark's plain baseline)
    property bool middleElide: true
    readonly property color accent: Tones.color(accentTone)
    padding: 12
    Accessible.role: Accessible.ListItem
    Accessible.name: name

    ColumnLayout {
        width: parent.width
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                Layout.alignment: Qt.AlignTop
                radius: 12
                color: card.form === 0 ? Theme.surfaceMuted : Theme.alpha(Theme.brand, 0.10)
                AppIcon {
                    anchors.centerIn: parent
                    name: card.icon
                    size: 20
                    color: card.form === 0 ? Theme.textMuted : card.form === 1 ? card.accent : Theme.brand
                }
                Rectangle {
                    visible: card.form === 1 && card.isDirectory
                    width: 10; height: 10; radius: 5
                    x: parent.width - 8; y: parent.height - 8
                    color: card.accent
                    border.width: 2
                    border.color: Theme.surface
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    MiddleEllipsisText {
                        objectName: "details-item-name"
                        visible: card.middleElide
                        Layout.fillWidth: true
                        fullText: card.middleElide ? Presentation.current.displayText(card.name) : ""
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Theme.textPrimary
                    }
                    Text {
                        visible: !card.middleElide
                        Layout.fillWidth: true
                        text: card.middleElide ? "" : Presentation.current.displayText(card.name)
                        textFormat: Text.PlainText
                        clip: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Theme.textPrimary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        visible: card.form === 1
                        text: card.percent
                        textFormat: Text.PlainText
                        font.family: Theme.tabularFamily
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        color: card.accent
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Text {
                    visible: card.form !== 1
                    Layout.fillWidth: true
                    text: card.sizeText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Theme.tabularFamily
                    font.pixelSize: 12
                    color: card.form === 0 ? Theme.textMuted : Theme.textSecondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                AccentProgressBar {
                    visible: card.form === 1
                    Layout.fillWidth: true
                    thickness: 4
                    accent: card.accent
                    progress: card.progress
                    accessibleName: card.name
                }
                RowLayout {
                    visible: card.form === 1
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        Layout.fillWidth: true
                        text: card.figures
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.tabularFamily
                        font.pixelSize: 12
                        color: Theme.textSecondary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        visible: card.rateText !== ""
                        text: card.rateText
                        textFormat: Text.PlainText
                        font.family: Theme.tabularFamily
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: card.accent
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            Rectangle {
                visible: card.form !== 1
                Layout.preferredHeight: 26
                Layout.preferredWidth: pillRow.implicitWidth + 18
                radius: 13
                color: card.form === 0 ? Theme.surfaceMuted : Theme.alpha(Theme.success, 0.12)
                border.width: card.form === 0 ? 1 : 0
                border.color: Theme.border
                Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 4
                    DetailsIcon {
                        name: card.pillIcon
                        size: 14
                        color: card.form === 0 ? Theme.textSecondary : Theme.success
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "details-item-status"
                        text: card.pill
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: card.form === 0 ? Theme.textSecondary : Theme.success
                        anchors.verticalCenter: parent.verticalCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
        ActiveChildStrip {
            visible: card.form === 1 && card.hasChild
            Layout.fillWidth: true
            Layout.leftMargin: 52
            accent: card.accent
            marked: card.childMarked
            before: card.childBefore
            name: card.childName
            after: card.childAfter
            figures: card.childFigures
        }
    }
}
