import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The Send tab: the help line, the choice tiles, the selection card, the nearby devices with
// their send buttons, and the transfers this device sent.
ScrollView {
    id: page
    objectName: "sendPage"
    signal addDevice()
    readonly property var controller: Shell.controller
    readonly property bool busy: controller.busy
    readonly property bool hasSelection: Shell.selectionCount > 0
    readonly property int discovery: controller.snapshot.discoveryStatus
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: page.availableWidth
        spacing: 14

        Item { Layout.preferredHeight: 4 }

        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            objectName: "send-help"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: AppStrings.sendDesktopHelp
            wrapMode: Text.Wrap
            color: Theme.textSecondary
        }

        // Choice tiles.
        RowLayout {
            id: choices
            objectName: "send-choices"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 10
            readonly property bool compact: width < 600
            SendChoice {
                objectName: "choose-files"
                iconName: "upload_file"; label: AppStrings.files; compact: choices.compact
                enabled: !page.busy
                onActivated: Shell.chooseFiles()
            }
            SendChoice {
                objectName: "choose-folder"
                iconName: "folder"; label: AppStrings.folder; compact: choices.compact
                enabled: !page.busy
                onActivated: Shell.chooseDirectory()
            }
            SendChoice {
                objectName: "choose-text"
                iconName: "text_fields"; label: AppStrings.textTransfer; compact: choices.compact
                enabled: !page.busy
                onActivated: Shell.chooseText()
            }
            SendChoice {
                objectName: "choose-clipboard"
                iconName: "clipboard"; label: Shell.clipboardLoading ? AppStrings.loading : AppStrings.clipboard
                compact: choices.compact
                enabled: !page.busy && !Shell.clipboardLoading
                onActivated: Shell.chooseClipboard()
            }
        }

        SendSelectionCard {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: page.hasSelection
        }

        SectionTitle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.nearbyDevices
            subtitle: AppStrings.current.nearbyDeviceCount(Shell.devices.count)
            RoundIconButton {
                objectName: "refresh-devices"
                iconName: "refresh"
                tip: AppStrings.refreshDevices
                fill: Theme.surfaceMuted
                enabled: !page.busy
                onClicked: page.controller.refreshDevices()
            }
            RoundIconButton {
                objectName: "add-fallback-connection"
                iconName: "add_link"
                tip: AppStrings.manualConnection
                fill: Theme.surfaceMuted
                enabled: !page.busy
                onClicked: page.addDevice()
            }
        }

        // Devices by the discovery status.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 0
            ProgressBar {
                objectName: "discovery-loading"
                Layout.fillWidth: true
                visible: page.discovery === Models.DiscoveryStatus.loading
                indeterminate: true
                Accessible.name: AppStrings.discoveryLoading
            }
            ActionMessage {
                objectName: "discovery-denied"
                Layout.fillWidth: true
                visible: page.discovery === Models.DiscoveryStatus.denied
                message: AppStrings.discoveryDenied
                actionLabel: AppStrings.retry
                actionKey: "discovery-denied-retry"
                onAction: page.controller.refreshDevices()
            }
            ActionMessage {
                objectName: "wireless-data-denied"
                Layout.fillWidth: true
                visible: page.discovery === Models.DiscoveryStatus.wirelessDataDenied
                message: AppStrings.wirelessDataRequired
                actionLabel: AppStrings.openSystemSettings
                actionKey: "wireless-data-denied-open"
            }
            Text {
                textFormat: Text.PlainText
                Accessible.name: text
                objectName: "devices-empty"
                visible: page.discovery === Models.DiscoveryStatus.ready && Shell.devices.count === 0
                text: AppStrings.noDevices
                color: Theme.textSecondary
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            TextButton {
                objectName: "devices-empty-install-elsewhere"
                visible: page.discovery === Models.DiscoveryStatus.ready && Shell.devices.count === 0
                text: AppStrings.installOtherDeviceMissing
                onClicked: Shell.installElsewhereRequested()
            }
            Repeater {
                model: page.discovery === Models.DiscoveryStatus.ready ? Shell.devices : null
                delegate: DeviceCard {
                    Layout.fillWidth: true
                    device: modelData
                    hasSelection: page.hasSelection
                }
            }
            TextButton {
                objectName: "devices-install-elsewhere"
                visible: page.discovery === Models.DiscoveryStatus.ready && Shell.devices.count > 0
                text: AppStrings.installOtherDevices
                onClicked: Shell.installElsewhereRequested()
            }
        }

        SectionTitle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.sendRecords
            titleKey: "transfers-title"
            RoundIconButton {
                objectName: "clear-records"
                visible: Shell.sendRecordsFinished
                iconName: "delete_sweep"
                tip: AppStrings.clearRecords
                enabled: !page.busy
                onClicked: clearDialog.open()
            }
        }
        ConfirmDialog {
            id: clearDialog
            title: AppStrings.clearRecordsTitle
            message: AppStrings.clearRecordsMessage
            cancelText: AppStrings.cancel
            confirmText: AppStrings.clearRecords
            confirmKey: "confirm-clear-records"
            destructive: true
            onConfirmed: page.controller.clearTransfers(0)
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 0
            Repeater {
                model: Shell.sendTransfers
                delegate: TransferCard {
                    Layout.fillWidth: true
                    task: modelData
                }
            }
            Text {
                textFormat: Text.PlainText
                Accessible.name: text
                objectName: "transfers-empty"
                visible: Shell.sendTransfers.count === 0
                text: AppStrings.noTransfers
                color: Theme.textMuted
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                topPadding: 16
                bottomPadding: 16
            }
        }
        Item { Layout.preferredHeight: 72 }
    }
}
