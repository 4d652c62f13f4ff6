import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// The application's name and version and, when there is something to report, the update
// client's state with the buttons that drive it. A long press on the version line copies the
// service device id.
Item {
    id: tile
    objectName: "settings-about"
    Layout.fillWidth: true
    readonly property bool wide: width >= 520
    readonly property string engineVersion: Shell.controller.engineVersion
    readonly property string versionLine: Settings.versionLabel !== "" ? Settings.versionLabel
        : engineVersion !== "" ? AppStrings.current.engineVersion(Presentation.isolated(engineVersion)) : AppStrings.engineVersionUnavailable
    readonly property bool hasActions: !about.busy && (about.later || about.mainButton !== "")
    implicitHeight: column.implicitHeight + 24

    AboutTileModel {
        id: about
        updates: Settings.updates
        strings: Settings.strings
        onSnackBar: function(text) { Settings.showSnackBar(text, true) }
    }

    component Actions: Flow {
        spacing: 8
        layoutDirection: AppStrings.layoutDirection
        TextButton {
            objectName: "update-later"
            visible: about.later
            text: AppStrings.updateLater
            onClicked: about.pressLater()
        }
        FilledButton {
            objectName: "update-go-to-store"
            visible: about.mainButton === "store"
            iconName: "open_in_new"
            text: AppStrings.updateGoToStore
            onClicked: about.pressMain()
        }
        FilledButton {
            objectName: "update-restart"
            visible: about.mainButton === "restart"
            iconName: "refresh"
            text: AppStrings.updateRestartNow
            onClicked: about.pressMain()
        }
        OutlinedButton {
            objectName: "update-download"
            visible: about.mainButton === "download"
            iconName: "arrow_down"
            text: AppStrings.downloadUpdate
            onClicked: about.pressMain()
        }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 12
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Layout.minimumHeight: 44
            spacing: 12
            Rectangle {
                implicitWidth: 34
                implicitHeight: 34
                radius: 9
                color: Theme.surfaceMuted
                border.width: 1
                border.color: Theme.border
                Image {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    sourceSize.width: 48
                    sourceSize.height: 48
                    source: "qrc:/Pelvane/Settings/icons/paper_plane.png"
                    Accessible.ignored: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: AppStrings.appName
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Theme.textPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "engine-version"
                    text: tile.versionLine
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.textSecondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    TapHandler {
                        onLongPressed: Settings.copyServiceId()
                    }
                }
            }
            Actions {
                visible: about.expanded && tile.wide && tile.hasActions
            }
            TextButton {
                objectName: "settings-check-updates"
                visible: !about.expanded && about.hasChannel
                text: AppStrings.checkUpdates
                enabled: !about.busy
                onClicked: about.checkUpdates()
            }
        }

        ColumnLayout {
            objectName: "settings-update-status"
            Layout.fillWidth: true
            Layout.leftMargin: 46
            visible: about.expanded
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                AppIcon {
                    visible: !about.busy && (about.icon === "error" || about.icon === "info")
                    name: about.icon === "error" ? "error" : "info"
                    size: 16
                    color: about.icon === "error" ? Theme.error : Theme.textMuted
                }
                Glyph {
                    visible: !about.busy && (about.icon === "newRelease" || about.icon === "current")
                    name: about.icon === "newRelease" ? "new_release" : "check_circle"
                    size: 16
                    color: about.icon === "newRelease" ? Theme.brand : Theme.success
                }
                Text {
                    objectName: "settings-update-status-text"
                    Layout.fillWidth: true
                    text: about.status
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: about.failed ? Theme.error : Theme.textMuted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "settings-update-figure"
                    visible: about.progressKnown
                    text: about.figure
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.family: Theme.tabularFamily
                    color: Theme.textMuted
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            TransferProgressBar {
                Layout.fillWidth: true
                visible: about.downloading
                progress: about.progressKnown ? about.progress : undefined
                accessibleName: AppStrings.updateDownloading
            }
            Rectangle {
                Layout.fillWidth: true
                visible: about.message !== ""
                implicitHeight: messageText.implicitHeight + 20
                radius: 10
                color: Theme.alpha(Theme.brand, 0.08)
                Text {
                    id: messageText
                    anchors.fill: parent
                    anchors.margins: 10
                    text: about.message
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: Theme.textPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Actions {
                Layout.alignment: Qt.AlignRight
                visible: !tile.wide && tile.hasActions
            }
        }
    }
}
