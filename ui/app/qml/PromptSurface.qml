import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// The frame of offer and conflict cards: a large centred surface in the prompt dialog
// (`dialog`), a compact card on the Receive tab. `lines` are {text, key, maxLines, color,
// fontSize}; `actions` are {key, label, enabled, style: "filled"|"outlined"|"text", run}.
Item {
    id: surface
    property bool dialog: false
    property string iconName
    property color accent: Theme.brand
    property color badgeColor: Theme.alpha(Theme.brand, 0.10)
    property string title
    // What assistive technology reads for the title: the whole of a title shown shortened.
    property string accessibleTitle: title
    property int titleMaxLines: 2
    property real badgeRadius: -1  // negative: a circle
    property var lines: []
    property var actions: []
    readonly property real badgeEdge: dialog ? 56 : 42
    implicitHeight: frame.implicitHeight + (dialog ? 0 : 10)

    Rectangle {
        id: frame
        width: parent.width
        implicitHeight: body.implicitHeight + 2 * (surface.dialog ? 24 : 16)
        radius: surface.dialog ? 28 : 20
        color: surface.dialog ? Theme.surface : Theme.alpha(Theme.surface, 0.94)
        border.width: surface.dialog ? 1 : 0
        border.color: Theme.alpha(Theme.shadow, 0.20)

        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: surface.dialog ? 24 : 16
            spacing: 12

            // Dialog layout: badge, title and lines centred.
            ColumnLayout {
                visible: surface.dialog
                Layout.fillWidth: true
                spacing: 8
                Badge { Layout.alignment: Qt.AlignHCenter; edge: 56 }
                Text {
                    Layout.fillWidth: true
                    text: surface.title
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: Font.Bold
                    lineHeight: 1.3
                    color: Theme.textPrimary
                    wrapMode: Text.Wrap
                    maximumLineCount: surface.titleMaxLines
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                    clip: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: surface.accessibleTitle
                }
                Repeater {
                    model: surface.dialog ? surface.lines : []
                    delegate: PromptLineText { Layout.fillWidth: true; line: modelData; centred: true }
                }
            }
            // Card layout: badge beside title and lines.
            RowLayout {
                visible: !surface.dialog
                Layout.fillWidth: true
                spacing: 12
                Badge { Layout.alignment: Qt.AlignTop; edge: 42 }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: surface.accessibleTitle
                        Layout.fillWidth: true
                        text: surface.title
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        lineHeight: 1.3
                        color: Theme.textPrimary
                        wrapMode: Text.Wrap
                        maximumLineCount: surface.titleMaxLines
                        elide: Text.ElideRight
                        clip: true
                        horizontalAlignment: Text.AlignLeft
                    }
                    Repeater {
                        model: surface.dialog ? [] : surface.lines
                        delegate: PromptLineText { Layout.fillWidth: true; line: modelData; centred: false }
                    }
                }
            }
            PromptActions {
                visible: surface.actions.length > 0
                Layout.fillWidth: true
                actions: surface.actions
            }
        }
    }

    component Badge: Rectangle {
        property real edge: 42
        implicitWidth: edge
        implicitHeight: edge
        radius: surface.badgeRadius < 0 ? edge / 2 : surface.badgeRadius
        color: surface.badgeColor
        AppIcon { anchors.centerIn: parent; name: surface.iconName; size: parent.edge / 2; color: surface.accent }
    }

    component PromptLineText: Text {
        property var line
        property bool centred
        objectName: line.key || ""
        text: line.text
        textFormat: Text.PlainText
        color: line.color !== undefined ? line.color : Theme.textSecondary
        font.pixelSize: line.fontSize || 14
        lineHeight: 1.35
        wrapMode: Text.Wrap
        maximumLineCount: line.maxLines || 1000
        elide: line.maxLines ? Text.ElideRight : Text.ElideNone
        horizontalAlignment: centred ? Text.AlignHCenter : Text.AlignLeft
        clip: true
        Accessible.name: text
    }
}
