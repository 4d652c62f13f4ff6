import QtQuick
import Pelvane.Runtime

// A label and its selectable value; an empty value reads `unavailable`.
Column {
    id: info
    property string label
    property string value
    spacing: 4
    bottomPadding: 12
    Text { text: info.label; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.textSecondary }
    TextEdit {
        textFormat: TextEdit.PlainText
        text: info.value !== "" ? info.value : AppStrings.unavailable
        readOnly: true
        selectByMouse: true
        color: Theme.textPrimary
        font.pixelSize: 15
        activeFocusOnTab: false
        Accessible.name: info.label
    }
}
