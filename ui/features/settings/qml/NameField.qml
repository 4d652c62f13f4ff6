import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// A one-line name field of at most 32 user-perceived characters with its label, help line,
// error line and counter; `trailing` sits at its end.
ColumnLayout {
    id: field
    property alias text: input.text
    property alias input: input
    property string label
    property string placeholder
    property string help
    property string error
    property string inputKey
    property int limit: 32
    default property alias trailing: trailingRow.data
    signal edited(string text)
    signal submitted()
    spacing: 4

    Text {
        text: field.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: input.activeFocus ? Theme.brandText : Theme.textSecondary
        Accessible.ignored: true
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 4
        TextField {
            id: input
            objectName: field.inputKey
            Layout.fillWidth: true
            placeholderText: field.placeholder
            selectByMouse: true
            font.pixelSize: 15
            // A device's own name is its placeholder: marks stacked on it stay inside the field.
            clip: true
            Accessible.name: field.label
            Accessible.description: field.error !== "" ? field.error : field.help
            background: Rectangle {
                implicitHeight: 44
                radius: Theme.inputRadius
                color: Theme.surfaceMuted
                border.width: input.activeFocus || field.error !== "" ? 1.5 : 0
                border.color: field.error !== "" ? Theme.error : Theme.brand
            }
            onTextEdited: {
                const limited = Settings.limitCharacters(text, field.limit)
                if (limited !== text) {
                    text = limited
                    cursorPosition = length
                }
                field.edited(text)
            }
            Keys.onReturnPressed: field.submitted()
            Keys.onEnterPressed: field.submitted()
        }
        Row {
            id: trailingRow
            spacing: 2
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: field.help
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: 12
            color: Theme.textMuted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            text: Settings.characterCount(input.text) + "/" + field.limit
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.family: Theme.tabularFamily
            color: Theme.textMuted
            Accessible.ignored: true
        }
    }
    Text {
        objectName: field.inputKey + "-error"
        Layout.fillWidth: true
        visible: field.error !== ""
        text: field.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        font.pixelSize: 12
        color: Theme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
