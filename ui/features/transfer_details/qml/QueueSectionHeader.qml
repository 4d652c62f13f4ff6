import QtQuick
import QtQuick.Layouts
import Pelvane.Runtime

// The queue's title, its item count and the done / running / waiting summary.
RowLayout {
    id: header
    property var figures   // QueueHeaderFigures
    spacing: 10
    objectName: "details-queue-header"
    Text {
        text: AppStrings.transferDetailsQueueTitle
        textFormat: Text.PlainText
        font.pixelSize: 17
        font.weight: Font.Bold
        color: Theme.textPrimary
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Rectangle {
        visible: header.figures.pill !== ""
        Layout.preferredHeight: 24
        Layout.preferredWidth: pill.implicitWidth + 18
        radius: 12
        color: Theme.alpha(Theme.brand, 0.10)
        Text {
            id: pill
            objectName: "details-queue-count"
            anchors.centerIn: parent
            text: header.figures.pill
            textFormat: Text.PlainText
            font.family: Theme.tabularFamily
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: Theme.brandText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        objectName: "details-queue-summary"
        visible: header.figures.pill !== ""
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignRight
        text: header.figures.summary
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: Theme.tabularFamily
        font.pixelSize: 13
        color: Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item { visible: header.figures.pill === ""; Layout.fillWidth: true }
}
