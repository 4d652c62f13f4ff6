import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.Settings

// The auto-receive allowlist (a switch per device) or the blocked devices (Unblock per
// device): a header that expands to the entries of the latest snapshot.
ColumnLayout {
    id: tile
    property bool blocked: false
    readonly property var model: blocked ? Shell.controller.blockedDevices : Shell.controller.autoReceiveRules
    readonly property int count: model.count
    readonly property var names: blocked ? Settings.blockedNames : Settings.allowlistNames
    readonly property bool busy: Shell.controller.busy
    property bool expanded: false
    objectName: blocked ? "settings-blocked-devices" : "settings-auto-receive-allowlist"
    Layout.fillWidth: true
    spacing: 0

    onCountChanged: if (count === 0) expanded = false

    SettingsRow {
        objectName: tile.objectName + "-header"
        glyph: tile.blocked ? "" : "allowlist"
        iconName: tile.blocked ? "block" : ""
        title: tile.blocked ? AppStrings.blockedDevices : AppStrings.autoReceiveAllowlist
        subtitle: tile.count > 0 ? Presentation.current.joined(tile.names, " · ")
            : tile.blocked ? AppStrings.blockedDevicesEmpty : AppStrings.autoReceiveAllowlistEmpty
        tapEnabled: tile.count > 0
        Accessible.role: Accessible.Button
        Accessible.onToggleAction: activate()
        onActivated: tile.expanded = !tile.expanded
        AppIcon {
            visible: tile.count > 0
            anchors.verticalCenter: parent.verticalCenter
            name: tile.expanded ? "expand_less" : "chevron"
            mirror: !tile.expanded && AppStrings.layoutDirection === Qt.RightToLeft
            size: 20
            color: Theme.textMuted
        }
    }

    Repeater {
        model: tile.expanded ? tile.model : null
        delegate: ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            required property var modelData
            readonly property string deviceId: modelData.deviceId
            readonly property string displayName: modelData.displayName
            readonly property bool enabled_: tile.blocked ? false : modelData.enabled
            readonly property string shown: {
                Settings.preferencesRevision
                return Settings.shownName(deviceId, displayName, tile.blocked)
            }
            RowDivider {}
            RowLayout {
                objectName: (tile.blocked ? "settings-blocked-" : "settings-auto-receive-") + deviceId
                Layout.fillWidth: true
                Layout.preferredHeight: 46
                Layout.leftMargin: 16 + 34 + 12
                Layout.rightMargin: 16
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    text: shown
                    textFormat: Text.PlainText
                    clip: true
                    horizontalAlignment: Text.AlignLeft
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 14
                    color: Theme.textPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Switch {
                    objectName: "settings-auto-receive-switch-" + deviceId
                    visible: !tile.blocked
                    scale: 0.82
                    checked: enabled_
                    enabled: !tile.busy
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: shown
                    onToggled: {
                        const wanted = checked
                        // The switch shows what the engine holds, once its snapshot arrives.
                        checked = Qt.binding(function() { return enabled_ })
                        Shell.controller.setAutoReceive(deviceId, wanted)
                    }
                }
                TextButton {
                    objectName: "settings-unblock-" + deviceId
                    visible: tile.blocked
                    text: AppStrings.unblockDevice
                    enabled: !tile.busy
                    Accessible.description: shown
                    onClicked: Shell.controller.unblock(deviceId)
                }
            }
        }
    }
}
