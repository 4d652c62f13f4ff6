import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime

// One settings row: the badge, the title above the subtitle, and trailing controls. A row
// that can be tapped is a button (Return, Enter and Space activate it); one that cannot is
// plain text for assistive technology.
AbstractButton {
    id: row
    property string iconName
    property string glyph
    property string title
    property string subtitle
    property int subtitleLines: 2
    property bool selectableSubtitle: false
    property bool tappable: true
    property bool tapEnabled: true
    readonly property bool active: tappable && tapEnabled
    default property alias trailing: trailingRow.data
    signal activated()

    function activate() { if (row.active) row.activated() }

    Layout.fillWidth: true
    implicitHeight: Math.max(64, content.implicitHeight + 20)
    leftPadding: 16
    rightPadding: 16
    focusPolicy: active ? Qt.StrongFocus : Qt.NoFocus
    activeFocusOnTab: active
    hoverEnabled: true
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: title
    Accessible.description: Presentation.displayText(subtitle)
    Accessible.onPressAction: activate()
    onClicked: activate()
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()

    background: Rectangle {
        color: row.active && (row.hovered || row.down) ? Theme.alpha(Theme.textPrimary, 0.04) : "transparent"
        FocusRing { visible: row.visualFocus; anchors.margins: 2; radius: 14 }
    }
    contentItem: RowLayout {
        id: content
        spacing: 12
        SettingsBadge {
            visible: row.iconName !== "" || row.glyph !== ""
            icon: row.iconName
            glyph: row.glyph
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: row.enabled ? Theme.textPrimary : Theme.textMuted
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            Text {
                Layout.fillWidth: true
                visible: row.subtitle !== "" && !row.selectableSubtitle
                text: row.subtitle
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: 13
                color: Theme.textSecondary
                wrapMode: Text.Wrap
                maximumLineCount: row.subtitleLines
                elide: Text.ElideRight
                Accessible.ignored: true
            }
            TextEdit {
                Layout.fillWidth: true
                visible: row.subtitle !== "" && row.selectableSubtitle
                text: row.subtitle
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                activeFocusOnTab: false
                wrapMode: TextEdit.WrapAnywhere
                font.pixelSize: 13
                color: Theme.textSecondary
                selectionColor: Theme.alpha(Theme.brand, 0.3)
                // Paths read left to right whatever the language.
                LayoutMirroring.enabled: false
                horizontalAlignment: TextEdit.AlignLeft
            }
        }
        Row {
            id: trailingRow
            spacing: 4
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
