import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Pelvane.App
import Pelvane.Runtime

// This device as others see it: the discovery status, the name with its edit button, the
// short code to copy and, in a landscape window, the local addresses.
Rectangle {
    id: card
    objectName: "receive-ready-card"
    property var snapshot
    property bool busy
    property var connectionDetails
    readonly property int discovery: snapshot ? snapshot.discoveryStatus : Models.DiscoveryStatus.loading
    readonly property string name: snapshot ? snapshot.localDisplayName : ""
    readonly property string code: snapshot ? Presentation.current.shortDeviceCode(snapshot.localDeviceId) : "----"
    readonly property bool landscape: Window.width > Window.height
    readonly property color statusColor: discovery === Models.DiscoveryStatus.loading ? Theme.warning
        : discovery === Models.DiscoveryStatus.ready ? Theme.success : Theme.error
    implicitHeight: Math.max(148, content.implicitHeight + 40)
    radius: Theme.cardRadius
    color: Theme.alpha(Theme.surface, 0.94)
    clip: true

    // Three quarter arcs rising from the bottom-right corner.
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: Theme.alpha(Theme.brand, 0.11); strokeWidth: 26; fillColor: "transparent"
            PathAngleArc { centerX: card.width + 14; centerY: card.height + 10; radiusX: 56; radiusY: 56; startAngle: 180; sweepAngle: 90 }
        }
        ShapePath {
            strokeColor: Theme.alpha(Theme.brand, 0.11); strokeWidth: 26; fillColor: "transparent"
            PathAngleArc { centerX: card.width + 14; centerY: card.height + 10; radiusX: 92; radiusY: 92; startAngle: 180; sweepAngle: 90 }
        }
        ShapePath {
            strokeColor: Theme.alpha(Theme.brand, 0.11); strokeWidth: 26; fillColor: "transparent"
            PathAngleArc { centerX: card.width + 14; centerY: card.height + 10; radiusX: 128; radiusY: 128; startAngle: 180; sweepAngle: 90 }
        }
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        spacing: 10

        RowLayout {
            spacing: 8
            Rectangle {
                width: 10; height: 10; radius: 5
                color: card.statusColor
                border.width: 3
                border.color: Theme.alpha(card.statusColor, 0.3)
            }
            Text {
                textFormat: Text.PlainText
                Accessible.name: text
                objectName: "receive-status"
                Layout.fillWidth: true
                text: card.discovery === Models.DiscoveryStatus.loading ? AppStrings.discoveryLoading
                    : card.discovery === Models.DiscoveryStatus.ready ? AppStrings.onlineReadyToReceive
                    : card.discovery === Models.DiscoveryStatus.denied ? AppStrings.discoveryPermissionRequired
                    : AppStrings.wirelessDataRequired
                color: card.statusColor
                font.pixelSize: 13
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                maximumLineCount: 2
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            Rectangle {
                implicitWidth: 56; implicitHeight: 56; radius: 28
                gradient: Gradient {
                    GradientStop { position: 0; color: Theme.brand }
                    GradientStop { position: 1; color: Qt.lighter(Theme.brand, 1.35) }
                }
                AppIcon { anchors.centerIn: parent; name: "computer"; size: 28; color: "white" }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Accessible.name: text
                        objectName: "receive-device-name"
                        Layout.fillWidth: true
                        text: card.name !== "" ? card.name : AppStrings.preparing
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignLeft
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 20
                        font.weight: Font.Bold
                        color: Theme.textPrimary
                    }
                    RoundIconButton {
                        objectName: "receive-edit-device-name"
                        iconName: "edit"
                        iconSize: 18
                        tip: AppStrings.editDeviceName
                        enabled: card.name !== "" && !card.busy
                        onClicked: Shell.deviceNameDialogRequested(card.name)
                    }
                }
                CopyFeedback {
                    id: copy
                    text: card.code
                    AbstractButton {
                        id: chip
                        objectName: "copy-local-device-code"
                        implicitWidth: chipRow.implicitWidth + 20
                        implicitHeight: 30
                        focusPolicy: Qt.StrongFocus
                        ToolTip.visible: hovered || visualFocus
                        ToolTip.text: AppStrings.copy
                        Accessible.role: Accessible.Button
                        Accessible.name: AppStrings.current.deviceShortCode(card.code)
                        Accessible.description: AppStrings.copy
                        Accessible.onPressAction: copy.copy()
                        onClicked: copy.copy()
                        Keys.onReturnPressed: copy.copy()
                        Keys.onEnterPressed: copy.copy()
                        background: Rectangle {
                            radius: 15
                            color: Theme.alpha(Theme.brand, 0.10)
                            FocusRing { visible: chip.visualFocus }
                        }
                        contentItem: Row {
                            id: chipRow
                            spacing: 6
                            leftPadding: 10
                            Text {
                                textFormat: Text.PlainText
                                Accessible.name: text
                                anchors.verticalCenter: parent.verticalCenter
                                text: AppStrings.current.deviceShortCode(Presentation.isolated(card.code))
                                font.family: Theme.tabularFamily
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: Theme.brand
                            }
                            AppIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                name: copy.copied ? "check" : "copy"
                                size: 16
                                color: copy.copied ? Theme.success : Theme.brand
                            }
                        }
                    }
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            Accessible.name: text
            objectName: "receive-addresses"
            Layout.fillWidth: true
            visible: card.landscape && text !== ""
            text: card.connectionDetails ? card.connectionDetails.addresses.map(function(a) {
                      const blank = a.indexOf(" "); return blank < 0 ? a : a.substring(blank + 1) }).join(" · ") : ""
            font.family: Theme.tabularFamily
            font.pixelSize: 13
            color: Theme.textSecondary
            elide: Text.ElideRight
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
        }
    }
}
