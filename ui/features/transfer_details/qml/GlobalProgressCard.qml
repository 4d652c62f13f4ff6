import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.TransferDetails

// Ring, live or average speed, sparkline and peak, the bar, then size and time.
Card {
    id: card
    property var figures   // ProgressFigures
    property var samples   // SpeedSamples
    readonly property color accent: Tones.color(figures.accent)
    objectName: "details-progress-card"

    ColumnLayout {
        width: parent.width
        spacing: 14
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            CircularProgressRing {
                Layout.preferredWidth: 68
                Layout.preferredHeight: 68
                progress: card.figures.progress
                label: card.figures.ringLabel
                accent: card.accent
                indeterminate: !card.figures.determinate
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: card.figures.rateLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Theme.textSecondary
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                RowLayout {
                    objectName: "details-rate"
                    spacing: 4
                    Accessible.role: Accessible.StaticText
                    Accessible.name: card.figures.rateNumber + (card.figures.hasRate ? " " + card.figures.rateUnit : "")
                    Text {
                        Layout.alignment: Qt.AlignBaseline
                        text: card.figures.rateNumber
                        textFormat: Text.PlainText
                        font.family: Theme.tabularFamily
                        font.pixelSize: card.figures.hasRate ? 26 : 22
                        font.weight: Font.Bold
                        color: card.figures.hasRate ? Theme.textPrimary : Theme.textSecondary
                    }
                    Text {
                        visible: card.figures.hasRate
                        text: card.figures.rateUnit
                        textFormat: Text.PlainText
                        font.family: Theme.tabularFamily
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: card.accent
                        Layout.alignment: Qt.AlignBaseline
                    }
                }
            }
            ColumnLayout {
                visible: card.figures.showSparkline
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                spacing: 4
                SpeedSparklinePainter {
                    objectName: "details-sparkline"
                    Layout.preferredWidth: 92
                    Layout.preferredHeight: 34
                    Layout.alignment: Qt.AlignRight
                    samples: card.samples
                    color: card.accent
                    Accessible.ignored: true
                }
                Text {
                    Layout.alignment: Qt.AlignRight
                    text: card.figures.peakText
                    textFormat: Text.PlainText
                    font.family: Theme.tabularFamily
                    font.pixelSize: 12
                    color: Theme.textSecondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        AccentProgressBar {
            objectName: "details-progress-bar"
            Layout.fillWidth: true
            thickness: 6
            accent: card.accent
            progress: card.figures.determinate ? card.figures.progress : undefined
            accessibleName: card.figures.ringLabel
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(left.implicitHeight, right.implicitHeight) + 24
            radius: 14
            color: Theme.surfaceMuted
            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12
                ColumnLayout {
                    id: left
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 4
                    Text {
                        text: card.figures.sizeLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.textSecondary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "details-size-figure"
                        text: card.figures.sizeFigure
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1  // the width comes from the box, not from the text
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 10
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        font.family: Theme.tabularFamily
                        color: Theme.textPrimary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Rectangle {
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    color: Theme.border
                }
                ColumnLayout {
                    id: right
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 4
                    Text {
                        text: card.figures.timeLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.textSecondary
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "details-time-figure"
                        text: card.figures.timeFigure
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1  // the width comes from the box, not from the text
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 10
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        font.family: Theme.tabularFamily
                        color: card.figures.timeInAccent ? card.accent : Theme.textSecondary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}
