import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// Storage used by the application; from 10 MiB on, Diagnose (the scan report in the
// diagnostics dialog) and Clear cache (after a confirmation).
Item {
    id: tile
    objectName: "settings-storage-usage"
    Layout.fillWidth: true
    readonly property bool narrow: width < 420
    readonly property bool showButtons: storage.large
    implicitHeight: layout.implicitHeight + 20

    StorageUsageModel {
        id: storage
        controller: Shell.controller
        onDiagnoseReady: function(lines) {
            const dialog = diagnostics.createObject(tile, {fixedLines: lines, destroyOnClose: true})
            if (dialog) dialog.open()
        }
        onCleared: function(outcome, bytes) {
            const text = outcome === StorageUsageModel.Failed ? AppStrings.clearCacheFailed
                : outcome === StorageUsageModel.Nothing ? AppStrings.clearCacheNothingToClear
                : AppStrings.current.clearCacheCompleted(Presentation.isolated(Presentation.current.transferBytes(bytes)))
            Settings.showSnackBar(text, true)
        }
    }
    Component.onCompleted: storage.start()

    Component { id: diagnostics; DiagnosticsDialog {} }
    Component {
        id: confirm
        ConfirmDialog {
            objectName: "settings-clear-cache-dialog"
            title: AppStrings.clearCacheTitle
            message: AppStrings.clearCacheConfirmMessage
            cancelText: AppStrings.cancel
            confirmText: AppStrings.clearCache
            confirmKey: "settings-clear-cache-confirm"
        }
    }
    function confirmAndClear() {
        if (storage.busy) return
        const dialog = confirm.createObject(tile, {destroyOnClose: true})
        dialog.confirmed.connect(function() { storage.clearCache() })
        dialog.open()
    }

    component Buttons: Row {
        spacing: 4
        visible: tile.showButtons
        TextButton {
            objectName: "settings-diagnose-storage"
            text: AppStrings.diagnose
            enabled: !storage.busy
            onClicked: storage.diagnose()
        }
        TextButton {
            objectName: "settings-clear-cache"
            text: AppStrings.clearCache
            enabled: !storage.busy
            onClicked: tile.confirmAndClear()
        }
    }

    ColumnLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 4
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            SettingsBadge { glyph: "storage" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: AppStrings.storageUsage
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Theme.textPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "settings-storage-total"
                    text: storage.hasTotal ? Presentation.current.transferBytes(storage.total) : AppStrings.preparing
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.family: Theme.tabularFamily
                    color: Theme.textSecondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Buttons { visible: tile.showButtons && !tile.narrow }
        }
        Buttons {
            Layout.alignment: Qt.AlignRight
            visible: tile.showButtons && tile.narrow
        }
    }
}
