import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The file being written or sent inside a folder item: the localized words stay whole, only
// the file's name is shortened in its middle.
Rectangle {
    id: strip
    property color accent: Theme.brand
    property bool marked: false
    property string before
    property string name
    property string after
    property string figures
    objectName: "details-active-child"
    implicitHeight: row.implicitHeight + 12
    radius: 10
    color: Theme.surfaceMuted
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8
        DetailsIcon { name: "sync"; size: 14; color: strip.accent }
        MiddleEllipsisText {
            objectName: "details-active-child-line"
            visible: strip.marked
            Layout.fillWidth: true
            prefix: strip.before
            fullText: Presentation.current.displayText(strip.name)
            suffix: strip.after
            font.pixelSize: 12
            color: Theme.textPrimary
        }
        Text {
            visible: !strip.marked
            Layout.fillWidth: true
            text: Presentation.current.displayText(strip.before)
            textFormat: Text.PlainText
            clip: true
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 12
            color: Theme.textPrimary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            text: strip.figures
            textFormat: Text.PlainText
            font.family: Theme.tabularFamily
            font.pixelSize: 12
            color: Theme.textSecondary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
