import QtQuick
import Pelvane.Runtime

// A label and its selectable value; an empty value reads `unavailable`. Assistive technology
// reads the value with the label as its description.
Column {
    id: info
    property string label
    property string value
    spacing: 4
    bottomPadding: 12
    Text {
        text: info.label
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextEdit {
        textFormat: TextEdit.PlainText
        text: info.value !== "" ? info.value : AppStrings.unavailable
        readOnly: true
        selectByMouse: true
        color: Theme.textPrimary
        font.pixelSize: 15
        activeFocusOnTab: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.description: info.label
    }
}
