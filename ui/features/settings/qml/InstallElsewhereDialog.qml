import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// How to get the application onto the user's other devices: the landing link as a QR code
// and as text to copy, and one row per platform that opens the landing page at its section.
AppDialog {
    id: dialog
    objectName: "install-elsewhere-dialog"
    title: AppStrings.installOtherDevices
    implicitWidth: 420 + 2 * padding

    ScrollView {
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(column.implicitHeight, (dialog.parent ? dialog.parent.height : 700) - 220)
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: AppStrings.installOtherDevicesHelp
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: Theme.textMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            QrCodeItem {
                objectName: "install-elsewhere-qr"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 200
                implicitHeight: 200
                payload: Settings.installLink
                background: "white"
                quietZone: 12
                Accessible.role: Accessible.Graphic
                Accessible.name: AppStrings.installOtherDevices
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 48
                radius: 12
                color: Theme.surfaceMuted
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 4
                    spacing: 4
                    Text {
                        objectName: "install-elsewhere-link"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        text: Settings.installLinkShort
                        textFormat: Text.PlainText
                        verticalAlignment: Text.AlignVCenter
                        horizontalAlignment: Text.AlignLeft
                        LayoutMirroring.enabled: false
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 9
                        font.pixelSize: 15
                        font.family: Theme.tabularFamily
                        color: Theme.textPrimary
                        Accessible.role: Accessible.StaticText
                        Accessible.name: Settings.installLink
                    }
                    CopyFeedback {
                        id: linkCopy
                        text: Settings.installLink
                        implicitWidth: linkButton.implicitWidth
                        implicitHeight: linkButton.implicitHeight
                        RoundIconButton {
                            id: linkButton
                            objectName: "copy-install-link"
                            iconName: linkCopy.copied ? "check" : "copy"
                            iconSize: 18
                            iconColor: linkCopy.copied ? Theme.success : Theme.textPrimary
                            tip: AppStrings.copy
                            onClicked: linkCopy.copy()
                        }
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: AppStrings.installScanHint
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.textMuted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Repeater {
                model: Settings.installOptions
                delegate: SettingsRow {
                    required property var modelData
                    objectName: "install-option-" + modelData.anchor
                    implicitHeight: 56
                    leftPadding: 4
                    rightPadding: 4
                    iconName: modelData.icon === "phone" || modelData.icon === "smartphone" ? "" : modelData.icon
                    glyph: modelData.icon === "phone" || modelData.icon === "smartphone" ? modelData.icon : ""
                    title: modelData.title
                    subtitle: modelData.subtitle
                    onActivated: Settings.openInstallOption(modelData.uri)
                    AppIcon { name: "open_in_new"; size: 18; color: Theme.textMuted; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }
    }
    buttons: [
        CopyFeedback {
            id: buttonCopy
            text: Settings.installLink
            implicitWidth: copyButton.implicitWidth
            implicitHeight: copyButton.implicitHeight
            OutlinedButton {
                id: copyButton
                objectName: "copy-install-link-button"
                iconName: buttonCopy.copied ? "check" : "copy"
                text: buttonCopy.copied ? AppStrings.copied : AppStrings.copyLink
                onClicked: buttonCopy.copy()
            }
        },
        Item { Layout.fillWidth: true },
        TextButton {
            objectName: "close-install-elsewhere"
            text: AppStrings.close
            onClicked: dialog.close()
        }
    ]
}
