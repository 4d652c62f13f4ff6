import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// A modal dialog of the shell: surface background, radius 24, a bold title, 16 by 24 pixels
// from the window's edges. It takes the focus when it opens and gives it back when it closes;
// Escape closes it unless `escapeCloses` is false. Children form its body; `buttons` sit in
// one row below it (inside the content, where assistive technology reaches them).
Dialog {
    id: dialog
    property bool escapeCloses: true
    property Item returnFocus: null
    // A dialog made for one showing goes when it closes.
    property bool destroyOnClose: false
    default property alias body: bodyColumn.data
    property alias buttons: buttonRow.data
    contentItem: ColumnLayout {
        spacing: 20
        ColumnLayout {
            id: bodyColumn
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
        }
        RowLayout {
            id: buttonRow
            Layout.fillWidth: true
            spacing: 10
            visible: children.length > 0
        }
    }
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: escapeCloses ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    width: parent && parent.width > 0 ? Math.min(implicitWidth, parent.width - 32) : implicitWidth
    padding: 24
    topPadding: 8
    font.pixelSize: 14
    Overlay.modal: Rectangle { color: Theme.alpha("#000000", 0.45) }
    background: Rectangle {
        radius: Theme.dialogRadius
        color: Theme.surface
        border.width: 1
        border.color: Theme.alpha(Theme.shadow, 0.12)
    }
    header: Text {
        visible: dialog.title !== ""
        text: dialog.title
        textFormat: Text.PlainText
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        bottomPadding: 8
        font.pixelSize: 21
        font.weight: Font.Bold
        color: Theme.textPrimary
        elide: Text.ElideRight
    }
    onAboutToShow: returnFocus = parent && parent.Window.window ? parent.Window.window.activeFocusItem : null
    onClosed: {
        if (returnFocus) returnFocus.forceActiveFocus(Qt.OtherFocusReason)
        if (destroyOnClose) destroy()
    }
}
