import QtQuick
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// Rating in the store: only on store channels, with its own divider; nothing elsewhere.
ColumnLayout {
    id: tile
    Layout.fillWidth: true
    spacing: 0
    visible: about.storeChannel

    AboutTileModel {
        id: about
        updates: Settings.updates
        strings: Settings.strings
        onSnackBar: function(text) { Settings.showSnackBar(text, true) }
    }
    SettingsRow {
        objectName: "settings-rate-app"
        glyph: "star"
        title: AppStrings.rateApp
        subtitle: AppStrings.rateAppDescription
        onActivated: about.rate()
        AppIcon { name: "open_in_new"; size: 20; color: Theme.textMuted; anchors.verticalCenter: parent.verticalCenter }
    }
    RowDivider {}
}
