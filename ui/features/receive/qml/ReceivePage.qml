import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// The Receive tab: this device as others see it, the offers and conflicts waiting for the
// user, the received transfers and the receive folder.
ScrollView {
    id: page
    objectName: "receivePage"
    readonly property var controller: Shell.controller
    readonly property var snapshot: controller.snapshot
    readonly property bool busy: controller.busy
    property var connectionDetails: undefined
    contentWidth: availableWidth
    clip: true

    Component.onCompleted: Shell.requestConnectionDetails()
    Connections {
        target: Shell
        function onConnectionDetails(id, details) { page.connectionDetails = details }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 14

        Item { Layout.preferredHeight: 4 }

        ReceiveDeviceCard {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            snapshot: page.snapshot
            busy: page.busy
            connectionDetails: page.connectionDetails
        }

        SectionTitle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: page.controller.pendingOffers.count > 0
            title: AppStrings.incomingRequests
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 0
            visible: page.controller.pendingOffers.count > 0
            Repeater {
                model: page.controller.pendingOffers
                delegate: IncomingOfferCard {
                    Layout.fillWidth: true
                    offer: modelData
                }
            }
        }

        SectionTitle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: page.controller.conflicts.count > 0
            title: AppStrings.fileConflicts
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 0
            visible: page.controller.conflicts.count > 0
            Repeater {
                model: page.controller.conflicts
                delegate: ConflictRequestCard {
                    Layout.fillWidth: true
                    request: modelData
                }
            }
        }

        SectionTitle {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: AppStrings.receiveRecords
            titleKey: "transfers-title"
            RoundIconButton {
                objectName: "clear-records"
                visible: Shell.receiveRecordsFinished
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
            onConfirmed: page.controller.clearTransfers(1)
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 0
            Repeater {
                model: Shell.receiveTransfers
                delegate: TransferCard {
                    Layout.fillWidth: true
                    task: modelData
                }
            }
            Text {
                textFormat: Text.PlainText
                Accessible.name: text
                objectName: "transfers-empty"
                visible: Shell.receiveTransfers.count === 0
                text: AppStrings.noTransfers
                color: Theme.textMuted
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                topPadding: 16
                bottomPadding: 16
            }
        }

        // The receive folder.
        AbstractButton {
            id: folder
            objectName: "receive-directory"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            readonly property string label: Shell.receiveDirectoryLabel
            readonly property bool canOpen: page.snapshot.receiveDirectory !== ""
            enabled: canOpen
            implicitHeight: folderRow.implicitHeight + 28
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: canOpen ? AppStrings.viewReceivedFiles : AppStrings.receiveLocationTitle
            Accessible.description: folderPath.text
            Accessible.onPressAction: if (canOpen) Shell.openReceiveDirectory()
            onClicked: Shell.openReceiveDirectory()
            Keys.onReturnPressed: if (canOpen) Shell.openReceiveDirectory()
            Keys.onEnterPressed: if (canOpen) Shell.openReceiveDirectory()
            background: Rectangle {
                radius: Theme.cardRadius
                color: Theme.alpha(Theme.surface, 0.94)
                FocusRing { visible: folder.visualFocus }
            }
            contentItem: RowLayout {
                id: folderRow
                spacing: 12
                AppIcon { Layout.leftMargin: 2; name: "folder_open"; size: 24; color: Theme.brand }
                Column {
                    Layout.fillWidth: true
                    Text {
                        textFormat: Text.PlainText
                        Accessible.name: text
                        width: parent.width
                        horizontalAlignment: Text.AlignLeft
                        text: folder.canOpen ? AppStrings.viewReceivedFiles : AppStrings.receiveLocationTitle
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: Theme.textPrimary
                    }
                    Text {
                        textFormat: Text.PlainText
                        Accessible.name: text
                        id: folderPath
                        width: parent.width
                        text: folder.label !== "" ? folder.label : AppStrings.receiveFolderPreparing
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.pixelSize: 13
                        color: Theme.textSecondary
                    }
                }
                AppIcon { visible: folder.canOpen; name: "chevron"; size: 20; color: Theme.textMuted; mirror: folder.mirrored }
            }
        }
        Item { Layout.preferredHeight: 72 }
    }
}
