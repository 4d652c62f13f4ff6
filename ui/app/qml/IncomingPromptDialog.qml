import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// The modal prompt of one offer or conflict. Neither Escape nor a click outside closes it;
// it opens with the focus on the dialog itself, so a key typed elsewhere cannot accept a file,
// and the first Tab reaches the primary action. While it is open nothing below it keeps the
// keyboard (a dialog that finishes opening under it, for one); closed, it hands the focus back.
// When its item leaves the snapshot it keeps its last card until the shell closes it.
Dialog {
    id: prompt
    property string queueKey
    property int kind: 0  // 0 offer, 1 conflict
    property string itemId
    property int serial
    // The entry in the current snapshot, and the one shown: the last found, so the prompt
    // neither flickers nor goes blank while the shell closes it.
    readonly property var current: {
        Shell.controller.snapshot  // follow every snapshot
        return kind === 0 ? Shell.offerById(itemId) : Shell.conflictById(itemId)
    }
    property var item: undefined
    onCurrentChanged: if (current !== undefined) item = current
    Component.onCompleted: item = current

    objectName: "incoming-prompt-" + queueKey
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(400, parent ? parent.width - 48 : 400)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 0
    header: null
    footer: null
    title: card.item ? card.item.accessibleTitle : ""
    background: Item {}
    Overlay.modal: Rectangle { color: Theme.alpha("#000000", 0.45) }

    Connections {
        target: Shell
        function onClosePrompt(key) { if (key === prompt.queueKey && prompt.opened) prompt.close() }
    }
    onClosed: {
        Shell.promptDialogEnded(serial)
        destroy()
    }

    // The popup's own item in the window's overlay.
    readonly property Item frame: contentItem ? contentItem.parent : null
    // Whether the keyboard is with this prompt or with a popup opened over it (the question
    // of its Block action); anything else is below it.
    function holdsFocus(item) {
        for (let i = item; i; i = i.parent) {
            if (i === frame) return true
            if (frame && i.parent === frame.parent) {
                const layers = frame.parent.children
                for (let k = layers.length - 1; k >= 0; --k) {
                    if (layers[k] === i) return true
                    if (layers[k] === frame) return false
                }
                return false
            }
        }
        return false
    }
    function takeFocus() {
        if (!holding) return
        const window = frame ? frame.Window.window : null
        if (!window || !window.activeFocusItem || holdsFocus(window.activeFocusItem)) return
        forceActiveFocus(Qt.PopupFocusReason)
    }
    // From the start of its opening to the start of its closing.
    property bool holding: false
    onAboutToShow: holding = true
    onAboutToHide: holding = false
    onOpened: takeFocus()
    Connections {
        target: prompt.holding && prompt.frame ? prompt.frame.Window.window : null
        function onActiveFocusItemChanged() { if (prompt.holding) prompt.takeFocus() }
    }

    // Scrolls when the window is too low; takes no focus of its own.
    contentItem: Flickable {
        id: scroller
        implicitHeight: card.implicitHeight
        contentHeight: card.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { focusPolicy: Qt.NoFocus }
        Loader {
            id: card
            width: scroller.width
            sourceComponent: prompt.item === undefined ? null : prompt.kind === 0 ? offerCard : conflictCard
        }
    }

    Component {
        id: offerCard
        IncomingOfferCard {
            offer: prompt.item
            keyPrefix: "prompt-"
            inPrompt: true
        }
    }
    Component {
        id: conflictCard
        ConflictRequestCard {
            request: prompt.item
            keyPrefix: "prompt-"
            inPrompt: true
        }
    }
}
