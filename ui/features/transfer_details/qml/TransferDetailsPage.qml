import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.App
import Pelvane.Runtime
import Pelvane.TransferDetails

// The page that follows one transfer file by file: summary, queue and the action bar, and the
// completion sheet once when it watched the transfer complete. Escape closes it.
FocusScope {
    id: page
    property string transferId
    // The shell's controller, its desktop gateway (none: the shell reveals) and the shell for
    // transient messages.
    property QtObject controller: Shell ? Shell.controller : null
    property QtObject desktop: null
    property QtObject messages: Shell
    // Queue rows cut long names in their middle (false: at their end; a benchmark's baseline).
    property bool middleElidedNames: true
    // Raised when the page asks to go and no page stack holds it.
    signal closeWanted()
    readonly property alias state: pageState
    objectName: "transfer-details-" + transferId
    focus: true

    function close() {
        const view = page.StackView.view
        if (view && view.currentItem === page) view.pop()
        else page.closeWanted()
    }

    TransferDetailsState {
        id: pageState
        transferId: page.transferId
        controller: page.controller
        presentation: Presentation
        desktop: page.desktop
        messages: page.messages
        window: page.Window.window
        desktopPlatform: true
        width: page.width
        onCloseRequested: page.close()
        onConfirmCancelRequested: page.openDialog(confirmCancelDialog, {})
        onDiagnosticsRequested: page.openDialog(errorDialog, {task: pageState.task})
        onCompletionSheetRequested: page.openSheet()
    }
    Component.onDestruction: pageState.close()
    Component.onCompleted: forceActiveFocus()
    StackView.onActivated: forceActiveFocus()

    function openDialog(component, properties) {
        const dialog = component.createObject(page, properties)
        dialog.closed.connect(dialog.destroy)
        dialog.open()
        return dialog
    }
    // The completion sheet belongs to this page: it is shown only while the page is the one on
    // top, set aside while another page covers it and shown again when the page comes back.
    readonly property bool onTop: !page.StackView.view || page.StackView.view.currentItem === page
    property QtObject sheet: null
    function openSheet() {
        const shown = completedSheet.createObject(page)
        if (!shown) {
            pageState.completionSheetClosed(undefined)
            return
        }
        // Answered once it closes while its page is on top; set aside, it is not.
        shown.answered.connect(pageState.completionSheetClosed)
        shown.answered.connect(shown.destroy)
        page.sheet = shown
        shown.parked = !page.onTop
        if (page.onTop) shown.open()
    }
    onOnTopChanged: {
        if (!sheet) return
        if (onTop) {
            sheet.parked = false
            sheet.open()
        } else {
            // The focus stays with the page that covers this one.
            sheet.returnFocus = null
            sheet.parked = true
            sheet.close()
        }
    }

    // Wherever the focus sits in the window (a closed prompt hands it back to the page below): a
    // window shortcut while this page is on top; a dialog over it takes Escape first.
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: !page.StackView.view || page.StackView.view.currentItem === page
        onActivated: page.close()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    // An id the snapshot does not hold: only the way back.
    FilledButton {
        objectName: "transfer-details-back-home"
        visible: !pageState.hasTask
        anchors.centerIn: parent
        text: AppStrings.transferDetailsBackHome
        onClicked: page.close()
    }

    Loader {
        id: body
        active: pageState.hasTask
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: bar.top
        sourceComponent: pageState.wide ? wideLayout : narrowLayout
    }

    DetailsBottomActionBar {
        id: bar
        visible: pageState.hasTask
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? implicitHeight : 0
        buttons: pageState.actionModel
        narrow: !pageState.wide
        onTriggered: function(action) { pageState.trigger(action) }
    }

    Component {
        id: queueRow
        DetailQueueItemCard {
            required property var model
            x: ListView.view ? ListView.view.sideMargin : 0
            width: ListView.view ? ListView.view.rowWidth - 2 * ListView.view.sideMargin : 0
            name: model.name
            icon: model.icon
            isDirectory: model.isDirectory
            form: model.form
            accentTone: model.accent
            progress: model.progress
            percent: model.percent
            sizeText: model.sizeText
            pill: model.pill
            pillIcon: model.pillIcon
            figures: model.figures
            rateText: model.rateText
            hasChild: model.hasChild
            childMarked: model.childMarked
            childBefore: model.childBefore
            childName: model.childName
            childAfter: model.childAfter
            childFigures: model.childFigures
            middleElide: page.middleElidedNames
        }
    }

    Component {
        id: queueHeadFor
        ColumnLayout {
            property real sideMargin: 0
            spacing: 12
            QueueSectionHeader {
                Layout.fillWidth: true
                Layout.leftMargin: sideMargin
                Layout.rightMargin: sideMargin
                figures: pageState.queue
            }
            QueuePlaceholderCard {
                visible: pageState.queue.body === 1 || pageState.queue.body === 2
                Layout.fillWidth: true
                Layout.leftMargin: sideMargin
                Layout.rightMargin: sideMargin
                text: pageState.queue.placeholder
                spinner: pageState.queue.body === 2
            }
        }
    }

    Component {
        id: wideLayout
        RowLayout {
            spacing: 0
            Flickable {
                id: left
                objectName: "details-summary-pane"
                Layout.fillHeight: true
                Layout.fillWidth: true
                Layout.preferredWidth: 42
                contentHeight: summary.implicitHeight + 48
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                ColumnLayout {
                    id: summary
                    x: 24
                    y: 24
                    width: left.width - 48
                    spacing: 14
                    DetailsSummaryColumn {
                        Layout.fillWidth: true
                        state: pageState
                        devices: page.controller ? page.controller.devices : null
                        onCollapse: page.close()
                        onDiagnostics: page.openDialog(errorDialog, {task: pageState.task})
                    }
                    DetailsComplianceNotice {
                        visible: pageState.unfinished
                        Layout.fillWidth: true
                    }
                }
            }
            ListView {
                id: queueList
                objectName: "details-queue"
                readonly property real sideMargin: 0
                readonly property real rowWidth: width - leftMargin - rightMargin
                Layout.fillHeight: true
                Layout.fillWidth: true
                Layout.preferredWidth: 58
                topMargin: 24
                bottomMargin: 24
                leftMargin: 24
                rightMargin: 24
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                model: pageState.queue.body === 0 ? pageState.queueModel : null
                delegate: queueRow
                reuseItems: true
                header: Loader {
                    width: queueList.rowWidth
                    sourceComponent: queueHeadFor
                    height: item ? item.implicitHeight + 12 : 0
                }
                footer: OmittedItemsNote {
                    width: queueList.rowWidth
                    visible: pageState.queue.omittedNote !== "" && pageState.queue.body === 0
                    height: visible ? implicitHeight : 0
                    text: pageState.queue.omittedNote
                }
            }
        }
    }

    Component {
        id: narrowLayout
        ListView {
            id: column
            objectName: "details-queue"
            readonly property real sideMargin: 16
            readonly property real columnWidth: Math.min(width, 680)
            readonly property real rowWidth: columnWidth
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            leftMargin: (width - columnWidth) / 2
            rightMargin: leftMargin
            topMargin: 24
            bottomMargin: 24
            model: pageState.queue.body === 0 ? pageState.queueModel : null
            delegate: queueRow
            reuseItems: true
            header: ColumnLayout {
                width: column.columnWidth
                spacing: 14
                DetailsSummaryColumn {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    state: pageState
                    devices: page.controller ? page.controller.devices : null
                    onCollapse: page.close()
                    onDiagnostics: page.openDialog(errorDialog, {task: pageState.task})
                }
                Loader {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 12
                    sourceComponent: queueHeadFor
                    onLoaded: item.sideMargin = 16
                    Layout.preferredHeight: item ? item.implicitHeight : 0
                }
            }
            footer: ColumnLayout {
                width: column.columnWidth
                spacing: 0
                OmittedItemsNote {
                    visible: pageState.queue.omittedNote !== "" && pageState.queue.body === 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    text: pageState.queue.omittedNote
                }
                DetailsComplianceNotice {
                    visible: pageState.unfinished
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 8
                }
            }
        }
    }

    Component {
        id: confirmCancelDialog
        ConfirmDialog {
            title: AppStrings.cancelTransferTitle
            message: AppStrings.cancelTransferMessage
            cancelText: AppStrings.close
            confirmText: AppStrings.cancelTransferConfirm
            confirmKey: "confirm-cancel-" + page.transferId
            destructive: true
            onConfirmed: pageState.confirmCancel()
        }
    }
    Component { id: errorDialog; TransferErrorDialog {} }
    Component {
        id: completedSheet
        TransferCompletedSheet {
            figures: pageState.sheet
            onReveal: pageState.revealCompletedFolder()
        }
    }
}
