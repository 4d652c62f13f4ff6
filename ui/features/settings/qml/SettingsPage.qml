import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Receive
import Pelvane.Runtime
import Pelvane.Settings

// The Settings tab: this device, receiving, security, about and help. Everything it shows
// follows the controller's snapshot and the services it listens to; it keeps no state of its
// own beyond the tiles' expanded flags and the storage tile's scan.
ScrollView {
    id: page
    objectName: "settingsPage"
    readonly property var controller: Shell.controller
    readonly property var snapshot: controller.snapshot
    readonly property bool busy: controller.busy
    readonly property string localName: snapshot.localDisplayName
    contentWidth: availableWidth
    clip: true

    function openHotkeyDialog() { Settings.hotkeys.openDialog(page) }
    // Made on first use: loading it brings in Qt WebEngine's QML types, which a start that shows
    // no web page has no need for (and whose registration warns on stderr).
    property Component webPage: null
    function openWebPage(url, title, failure) {
        if (!webPage) webPage = Qt.createComponent("WebPagePopup.qml")
        const popup = webPage.status === Component.Ready
            ? webPage.createObject(page, {url: url, title: title, failureMessage: failure}) : null
        if (popup) popup.open()
        else console.warn("the web page cannot be shown:", webPage.errorString())
    }

    Connections {
        target: Settings.hotkeys
        function onDialogRequested() {
            const dialog = hotkeyDialog.createObject(page, {destroyOnClose: true})
            if (!dialog) {
                Settings.hotkeys.dialogFinished(false)
                return
            }
            dialog.finishedWith.connect(function(saved) { Settings.hotkeys.dialogFinished(saved) })
            dialog.open()
        }
    }
    Component { id: hotkeyDialog; HotkeyDialog {} }

    ColumnLayout {
        width: Math.min(page.availableWidth, 760)
        x: (page.availableWidth - width) / 2
        spacing: 0

        Item { Layout.preferredHeight: 12 }

        SettingsSection {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.thisDevice

            SettingsRow {
                objectName: "settings-device-name"
                iconName: "devices"
                title: AppStrings.deviceName
                // The name and the code each keep their own direction inside the line.
                subtitle: page.localName !== ""
                    ? Presentation.isolated(page.localName) + " · "
                      + AppStrings.current.deviceShortCode(Presentation.isolated(Presentation.shortDeviceCode(page.snapshot.localDeviceId)))
                    : AppStrings.preparing
                tapEnabled: page.localName !== "" && !page.busy
                onActivated: Shell.deviceNameDialogRequested(page.localName)
            }
            RowDivider {}
            LanguageRow {}
            RowDivider {}
            SettingsRow {
                objectName: "settings-screenshot-hotkey"
                iconName: "keyboard"
                title: AppStrings.screenshotHotkey
                subtitle: Settings.hotkeys.label !== "" ? Settings.hotkeys.label : AppStrings.screenshotHotkeyDisabled
                onActivated: page.openHotkeyDialog()
            }
            RowDivider {}
            StorageUsageTile {}
        }

        SettingsSection {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.receiving

            SettingsRow {
                objectName: "settings-receive-directory"
                iconName: "folder_open"
                title: AppStrings.receiveFolder
                subtitle: Settings.receiveDirectory
                selectableSubtitle: true
                tapEnabled: page.snapshot.receiveDirectory !== ""
                onActivated: Settings.openReceiveDirectory()
                RoundIconButton {
                    objectName: "settings-change-receive-directory"
                    iconName: "edit"
                    iconSize: 20
                    tip: AppStrings.changeReceiveFolder
                    onClicked: Settings.changeReceiveDirectory()
                }
                RoundIconButton {
                    objectName: "settings-open-receive-directory"
                    iconName: "folder_open"
                    iconSize: 20
                    tip: AppStrings.receiveFolder
                    onClicked: Settings.openReceiveDirectory()
                }
            }
            RowDivider {}
            ReceiveSettings {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                compact: false
            }
            RowDivider {}
            DeviceListTile { blocked: false }
        }

        SettingsSection {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.security

            DeviceListTile { blocked: true }
            RowDivider {}
            SettingsRow {
                glyph: "lock"
                title: AppStrings.encryptedTransfers
                subtitle: AppStrings.encryptedTransfersHelp
                tappable: false
            }
        }

        SettingsSection {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.aboutAndHelp

            SettingsRow {
                objectName: "settings-install-elsewhere"
                iconName: "devices"
                title: AppStrings.installOtherDevices
                subtitle: AppStrings.installOtherDevicesDescription
                onActivated: Shell.installElsewhereRequested()
            }
            RowDivider {}
            SettingsRow {
                objectName: "settings-help"
                glyph: "help"
                title: AppStrings.userHelp
                subtitle: AppStrings.userHelpDescription
                onActivated: page.openWebPage(Settings.helpUrl(), AppStrings.userHelp, AppStrings.helpOpenFailed)
                AppIcon { name: "chevron"; size: 20; color: Theme.textMuted; mirror: page.mirrored; anchors.verticalCenter: parent.verticalCenter }
            }
            RowDivider {}
            SettingsRow {
                iconName: "shield"
                title: AppStrings.privacyPolicy
                onActivated: page.openWebPage(Settings.privacyUrl(), AppStrings.privacyPolicy, AppStrings.privacyPolicyOpenFailed)
                AppIcon { name: "chevron"; size: 20; color: Theme.textMuted; mirror: page.mirrored; anchors.verticalCenter: parent.verticalCenter }
            }
            RowDivider {}
            SettingsRow {
                objectName: "settings-diagnostics"
                iconName: "diagnostics"
                title: AppStrings.liveDiagnostics
                subtitle: AppStrings.current.diagnosticEventCount(page.snapshot.logLines.length)
                onActivated: Shell.diagnosticsRequested()
            }
            RowDivider {}
            StoreRateTile {}
            AboutTile {}
        }
    }
}
