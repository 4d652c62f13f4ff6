import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The summary of a transfer the page watched complete: whom, how much, how long and how fast,
// the first items. Closes with true (the page closes too), false (back to the page) or, after a
// click outside or Escape, with nothing.
AppDialog {
    id: sheet
    property var figures          // SheetFigures
    property var answer: undefined
    signal reveal()
    // Once, when it has closed: true, false or undefined.
    signal answered(var answer)
    // Set aside while another page covers the page that showed it: closed, but not answered.
    property bool parked: false
    onClosed: if (!parked) answered(answer)
    function finish(value) {
        answer = value
        close()
    }
    function esc(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    objectName: "transfer-completed-sheet-" + figures.transferId
    implicitWidth: 480
    width: Math.min(480, parent ? parent.width - 32 : 480)
    topPadding: 12
    padding: 20
    // Assistive technology reads the dialog by its title; the sheet draws its own.
    title: AppStrings.transferCompletedTitle
    header: Item {}
    onOpened: done.forceActiveFocus(Qt.PopupFocusReason)

    contentItem: Flickable {
        implicitHeight: content.implicitHeight
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 14

            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                RoundIconButton {
                    objectName: "completed-sheet-close"
                    iconName: "close"
                    tip: AppStrings.close
                    fill: Theme.surfaceMuted
                    diameter: 36
                    iconSize: 20
                    onClicked: sheet.finish(true)
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 88; height: 88; radius: 44
                color: Theme.alpha(Theme.success, 0.10)
                Rectangle {
                    anchors.centerIn: parent
                    width: 56; height: 56; radius: 28
                    color: Theme.success
                    AppIcon { anchors.centerIn: parent; name: "check"; size: 30; color: Theme.onPrimary }
                }
            }
            Text {
                Layout.fillWidth: true
                Layout.preferredWidth: 1  // the width comes from the sheet, not from the text
                horizontalAlignment: Text.AlignHCenter
                text: AppStrings.transferCompletedTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 22
                font.weight: Font.ExtraBold
                color: Theme.textPrimary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                objectName: "completed-sheet-subtitle"
                Layout.fillWidth: true
                Layout.preferredWidth: 1  // the width comes from the sheet, not from the text
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.textSecondary
                font.pixelSize: 14
                clip: true
                readonly property var s: sheet.figures.subtitle
                // Every part is escaped: the name is drawn bold, never read as markup.
                textFormat: s.marked ? Text.StyledText : Text.PlainText
                text: s.marked ? sheet.esc(s.before) + "<b><font color=\"" + Theme.brandText + "\">"
                                 + sheet.esc(Presentation.isolated(s.name)) + "</font></b>" + sheet.esc(s.after)
                               : Presentation.current.displayText(s.plain)
                Accessible.name: s.marked ? s.before + Presentation.isolated(s.name) + s.after
                                          : Presentation.current.displayText(s.plain)
            }

            Rectangle {
                objectName: "completed-sheet-figures"
                Layout.fillWidth: true
                implicitHeight: figuresColumn.implicitHeight + 28
                radius: 18
                color: Theme.surfaceMuted
                ColumnLayout {
                    id: figuresColumn
                    x: 14; y: 14
                    width: parent.width - 28
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 4
                            Text {
                                text: AppStrings.transferCompletedVolumeLabel
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: Theme.textSecondary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Item {
                                // The number large and the unit smaller, scaled down together to fit one line.
                                objectName: "completed-sheet-size"
                                Layout.fillWidth: true
                                Accessible.role: Accessible.StaticText
                                Accessible.name: sheet.figures.sizeNumber + (sheet.figures.sizeUnit !== "" ? " " + sheet.figures.sizeUnit : "")
                                implicitHeight: sizeRow.implicitHeight * sizeRow.scale
                                Row {
                                    id: sizeRow
                                    spacing: 4
                                    transformOrigin: sheet.mirrored ? Item.TopRight : Item.TopLeft
                                    x: sheet.mirrored ? parent.width - width : 0
                                    scale: width > 0 ? Math.min(1, parent.width / width) : 1
                                    Text {
                                        text: sheet.figures.sizeNumber
                                        textFormat: Text.PlainText
                                        font.pixelSize: 26
                                        font.weight: Font.Bold
                                        font.family: Theme.tabularFamily
                                        color: Theme.textPrimary
                                    }
                                    Text {
                                        visible: sheet.figures.sizeUnit !== ""
                                        anchors.baseline: parent.children[0].baseline
                                        text: sheet.figures.sizeUnit
                                        textFormat: Text.PlainText
                                        font.pixelSize: 15
                                        font.weight: Font.DemiBold
                                        font.family: Theme.tabularFamily
                                        color: Theme.textSecondary
                                    }
                                }
                            }
                            Text {
                                objectName: "completed-sheet-items"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1  // the width comes from the sheet, not from the text
                                text: sheet.figures.itemsText
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font.family: Theme.tabularFamily
                                font.pixelSize: 13
                                color: Theme.textSecondary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                        Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 1; color: Theme.border }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 4
                            Text {
                                text: AppStrings.transferCompletedTimeRateLabel
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: Theme.textSecondary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Text {
                                objectName: "completed-sheet-time"
                                Layout.fillWidth: true
                                text: sheet.figures.timeText
                                textFormat: Text.PlainText
                                maximumLineCount: 1
                                fontSizeMode: Text.HorizontalFit
                                minimumPixelSize: 12
                                font.pixelSize: 26
                                font.weight: Font.Bold
                                font.family: Theme.tabularFamily
                                color: Theme.brandText
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Text {
                                objectName: "completed-sheet-rate"
                                visible: text !== ""
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1  // the width comes from the sheet, not from the text
                                text: sheet.figures.rateText
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font.family: Theme.tabularFamily
                                font.pixelSize: 13
                                color: Theme.textSecondary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }
                    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.border }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Row {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 3
                            spacing: 6
                            AppIcon { name: "verified"; size: 16; color: Theme.success; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                text: AppStrings.transferCompletedIntegrity
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: Theme.success
                                anchors.verticalCenter: parent.verticalCenter
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                        Row {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 2
                            spacing: 6
                            layoutDirection: Qt.RightToLeft
                            Text {
                                text: AppStrings.transferCompletedEncrypted
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: Theme.brandText
                                anchors.verticalCenter: parent.verticalCenter
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            DetailsIcon { name: "lock"; size: 16; color: Theme.brand; anchors.verticalCenter: parent.verticalCenter }
                        }
                    }
                }
            }

            Rectangle {
                objectName: "completed-sheet-content"
                visible: sheet.figures.preview.length > 0
                Layout.fillWidth: true
                implicitHeight: previewColumn.implicitHeight + 24
                radius: 18
                color: Theme.surface
                border.width: 1
                border.color: Theme.border
                ColumnLayout {
                    id: previewColumn
                    x: 12; y: 12
                    width: parent.width - 24
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            text: AppStrings.transferCompletedContentList
                            textFormat: Text.PlainText
                            font.pixelSize: 14
                            font.weight: Font.Bold
                            color: Theme.textPrimary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        TextButton {
                            id: viewAll
                            objectName: "completed-sheet-view-all"
                            visible: sheet.figures.showViewAll
                            implicitHeight: 30
                            text: sheet.figures.viewAllText
                            font.pixelSize: 13
                            onClicked: sheet.finish(false)
                            contentItem: Row {
                                spacing: 4
                                layoutDirection: viewAll.mirrored ? Qt.RightToLeft : Qt.LeftToRight
                                Text {
                                    text: viewAll.text
                                    font: viewAll.font
                                    color: viewAll.textColor
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                DetailsIcon {
                                    name: "arrow_forward"
                                    size: 16
                                    color: viewAll.textColor
                                    mirror: viewAll.mirrored
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                            }
                        }
                    }
                    Repeater {
                        model: sheet.figures.preview
                        RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 10
                            Rectangle {
                                Layout.preferredWidth: 32
                                Layout.preferredHeight: 32
                                radius: 10
                                color: Theme.alpha(Theme.brand, 0.10)
                                AppIcon { anchors.centerIn: parent; name: modelData.icon; size: 18; color: Theme.brand }
                            }
                            MiddleEllipsisText {
                                objectName: "completed-sheet-preview"
                                Layout.fillWidth: true
                                fullText: Presentation.current.displayText(modelData.name)
                                suffix: modelData.suffix
                                font.pixelSize: 13
                                color: Theme.textPrimary
                            }
                            Text {
                                text: modelData.size
                                textFormat: Text.PlainText
                                font.family: Theme.tabularFamily
                                font.pixelSize: 12
                                color: Theme.textSecondary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                FilledButton {
                    objectName: "completed-sheet-reveal"
                    visible: sheet.figures.offerReveal
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconName: "folder_open"
                    text: AppStrings.transferCompletedShowInFolder
                    onClicked: {
                        sheet.reveal()
                        sheet.finish(true)
                    }
                }
                FilledButton {
                    id: done
                    objectName: "completed-sheet-finish"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: AppStrings.transferDetailsDone
                    fill: sheet.figures.offerReveal ? Theme.surfaceMuted : Theme.brandFill
                    textColor: sheet.figures.offerReveal ? Theme.textPrimary : Theme.onPrimary
                    onClicked: sheet.finish(true)
                }
            }
        }
    }
}
