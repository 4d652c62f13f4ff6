import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// The language row: the label and a drop-down of "system" and the twelve languages in their
// own names; a choice switches the whole UI at once.
Item {
    id: row
    objectName: "settings-language"
    Layout.fillWidth: true
    implicitHeight: 64
    // The texts of the language keys, in the order of Settings.languageTags.
    readonly property var names: [AppStrings.systemLanguage, AppStrings.english, AppStrings.simplifiedChinese,
        AppStrings.traditionalChinese, AppStrings.spanish, AppStrings.arabic, AppStrings.brazilianPortuguese,
        AppStrings.indonesian, AppStrings.french, AppStrings.japanese, AppStrings.korean, AppStrings.russian,
        AppStrings.german]

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        SettingsBadge { glyph: "language" }
        Text {
            text: AppStrings.language
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: Theme.textPrimary
            Accessible.ignored: true
        }
        ComboBox {
            id: box
            objectName: "settings-language-dropdown"
            Layout.fillWidth: true
            model: row.names
            currentIndex: Settings.languageIndex
            focusPolicy: Qt.StrongFocus
            font.pixelSize: 14
            Accessible.name: AppStrings.language
            Accessible.description: currentText
            onActivated: function(index) { Settings.chooseLanguage(index) }
        }
    }
}
