import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pelvane.Runtime

// The record of one transfer on the Send or Receive tab: what, with whom, how far, how it
// ended, and the actions that fit its state.
Item {
    id: card
    property var task
    readonly property string tid: task ? task.transferId : ""
    readonly property int status: task ? task.status : 0
    readonly property bool sent: task ? task.direction === 0 : true
    readonly property bool finished: status === 5 || status === 6 || status === 7
    readonly property bool failed: status === 5
    readonly property bool completed: status === 6
    readonly property bool running: status === 2 || status === 3
    readonly property bool busy: Shell.controller.busy
    readonly property var errorCode: task ? task.errorCode : undefined
    readonly property var summary: task ? task.symlinkSummary : undefined
    readonly property bool landscape: Window.width > Window.height
    readonly property string primaryName: {
        if (!task || task.path === "") return ""
        const parts = String(task.path).split("/").filter(function(p) { return p !== "" })
        return parts.length ? parts[parts.length - 1] : String(task.path)
    }
    readonly property string peerText: task ? Presentation.current.resolvedPeerName(task.peerId, task.peerName) : ""
    readonly property string inline: task ? Presentation.current.inlineStatus(status, errorCode) : ""
    // The figures of the stats line, each a run of its own in it.
    readonly property var stats: {
        if (!task) return []
        const p = Presentation.current
        if (completed)
            return [p.transferBytes(task.totalBytes), p.formatDuration(task.elapsedMs), p.transferRate(task.averageBytesPerSecond)]
        if (running)
            return [p.isolated(p.transferBytes(task.transferredBytes)) + " / " + p.isolated(p.transferBytes(task.totalBytes)),
                    p.transferRate(task.bytesPerSecond)]
        return [p.transferBytes(task.totalBytes)]
    }

    objectName: "task-" + tid
    implicitHeight: frame.implicitHeight + 10
    Accessible.role: Accessible.Grouping
    Accessible.name: titleText.visible ? wholeTitle : markedTitle.whole
    // The title with the file's name as it is (the shown one may be shortened in its middle).
    readonly property string wholeTitle: card.titleText(true)

    function tap() {
        if (!task) return
        if (!task.isText && !task.isClipboard && !finished) Shell.openTransferDetails(tid)
        else if (task.isText && completed) Shell.showTextContent(tid)
        else if (!sent && !task.isText && !task.isClipboard && completed) Shell.openReceivedFile(tid)
    }

    function confirmCancel() {
        const dialog = confirmCancelDialog.createObject(card)
        dialog.destroyOnClose = true
        dialog.open()
    }
    function showError() {
        const dialog = errorDialog.createObject(card, {task: card.task})
        dialog.destroyOnClose = true
        dialog.open()
    }
    function showMenu(x, y) {
        recordMenu.popup(card, x, y)
    }

    Component {
        id: confirmCancelDialog
        ConfirmDialog {
            objectName: "confirm-cancel-dialog-" + card.tid
            title: AppStrings.cancelTransferTitle
            message: AppStrings.cancelTransferMessage
            cancelText: AppStrings.close
            confirmText: AppStrings.cancelTransferConfirm
            confirmKey: "confirm-cancel-" + card.tid
            destructive: true
            onConfirmed: Shell.controller.controlTransfer(card.tid, 2)
        }
    }
    Component { id: errorDialog; TransferErrorDialog {} }

    Menu {
        id: recordMenu
        objectName: "record-menu-popup-" + card.tid
        background: Rectangle {
            implicitWidth: 220
            radius: 16
            color: Theme.surface
            border.width: 1
            border.color: Theme.alpha(Theme.shadow, 0.40)
        }
        MenuItem {
            objectName: "details-record-menu"
            visible: card.completed && card.task && !card.task.isText && !card.task.isClipboard && Shell.controller.hasSessionDetails(card.tid)
            height: visible ? 40 : 0
            text: AppStrings.recordViewDetails
            icon.source: "qrc:/Pelvane/App/icons/receipt.svg"
            icon.color: Theme.brand
            onTriggered: Shell.openTransferDetails(card.tid)
        }
        MenuItem {
            objectName: "reveal-record-menu"
            visible: card.task && !card.task.isText && !card.task.isClipboard && (card.sent || card.completed)
            height: visible ? 40 : 0
            text: AppStrings.revealRecord
            icon.source: "qrc:/Pelvane/App/icons/folder_open.svg"
            icon.color: Theme.brand
            onTriggered: Shell.revealTransfer(card.tid)
        }
        MenuItem {
            objectName: "delete-record-menu"
            height: 40
            enabled: !card.busy
            text: AppStrings.delete_
            icon.source: "qrc:/Pelvane/App/icons/delete.svg"
            icon.color: Theme.error
            palette.windowText: Theme.error
            onTriggered: if (!Shell.controller.busy) Shell.controller.deleteTransfer(card.tid)
        }
    }

    Rectangle {
        id: frame
        width: parent.width
        implicitHeight: body.implicitHeight + 32
        radius: Theme.cardRadius
        color: Theme.alpha(Theme.surface, 0.94)

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onClicked: function(mouse) {
                if (mouse.button === Qt.RightButton) {
                    if (card.finished) card.showMenu(mouse.x, mouse.y)
                } else {
                    card.tap()
                }
            }
        }

        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                // Status file icon with its badge.
                Item {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 46
                    implicitHeight: 46
                    Rectangle {
                        anchors.fill: parent
                        radius: 14
                        color: Theme.alpha(Theme.brand, 0.10)
                        AppIcon {
                            anchors.centerIn: parent
                            size: 24
                            color: Theme.brand
                            name: card.task ? Presentation.current.fileTypeIcon(card.primaryName, card.task.itemCount, card.task.isClipboard, card.task.isText) : ""
                        }
                    }
                    Rectangle {
                        objectName: "status-badge-" + card.tid
                        width: 20
                        height: 20
                        radius: 10
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.rightMargin: -4
                        anchors.bottomMargin: -4
                        color: Theme.statusColor(card.status)
                        border.width: 2
                        border.color: Theme.surface
                        AppIcon {
                            anchors.centerIn: parent
                            size: 12
                            color: "white"
                            name: card.status === 6 ? "check" : card.status === 5 ? "error" : card.status === 7 ? "close"
                                : card.status === 4 ? "pause" : card.status === 3 ? "retry" : card.sent ? "arrow_up" : "arrow_down"
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3

                    // Title.
                    Item {
                        Layout.fillWidth: true
                        implicitHeight: titleText.visible ? titleText.implicitHeight : markedTitle.implicitHeight
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: card.wholeTitle
                            id: titleText
                            objectName: "task-title-" + card.tid
                            width: parent.width
                            visible: !markedTitle.visible
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Theme.textPrimary
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            clip: true
                            horizontalAlignment: Text.AlignLeft
                            text: card.titleText(false)
                        }
                        MiddleEllipsisText {
                            id: markedTitle
                            width: parent.width
                            visible: card.marked.length > 0
                            fullText: Presentation.current.displayText(card.primaryName)
                            prefix: card.marked.length > 0 ? card.marked[0] : ""
                            suffix: card.marked.length > 0 ? card.marked[1] : ""
                            lines: 2
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Theme.textPrimary
                        }
                    }

                    // Detail lines.
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            Accessible.name: text
                            visible: card.inline !== ""
                            text: card.inline + "  ·  "
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: Theme.statusColor(card.status)
                        }
                        Text {
                            Accessible.name: Presentation.displayText(text)
                            objectName: "task-stats-" + card.tid
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 13
                            font.family: Theme.tabularFamily
                            color: Theme.textSecondary
                            clip: true
                            horizontalAlignment: Text.AlignLeft
                            text: Presentation.current.joined(card.failed || card.landscape ? card.stats.concat([card.peerText]) : card.stats, "  ·  ")
                        }
                        TextButton {
                            objectName: "copy-clipboard-" + card.tid
                            visible: card.task && card.task.isClipboard && card.completed && (card.failed || card.landscape)
                            text: AppStrings.copy
                            iconName: "copy"
                            onClicked: Shell.copyClipboardTask(card.tid)
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        visible: !card.failed && !card.landscape
                        Text {
                            Accessible.name: text
                            objectName: "task-peer-" + card.tid
                            Layout.fillWidth: true
                            text: card.peerText
                            textFormat: Text.PlainText
                            clip: true
                            horizontalAlignment: Text.AlignLeft
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 13
                            color: Theme.textSecondary
                        }
                        TextButton {
                            visible: card.task && card.task.isClipboard && card.completed && !card.landscape
                            objectName: "copy-clipboard-" + card.tid
                            text: AppStrings.copy
                            iconName: "copy"
                            onClicked: Shell.copyClipboardTask(card.tid)
                        }
                    }

                    // Failure text and the symbolic-link summary.
                    Text {
                        textFormat: Text.PlainText
                        Accessible.name: text
                        objectName: "task-failure-" + card.tid
                        Layout.fillWidth: true
                        visible: card.failed
                        text: card.failed ? Presentation.current.taskFailureMessage(card.errorCode) : ""
                        horizontalAlignment: Text.AlignLeft
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: card.sent && card.errorCode === "manifest.symlink_source" ? Theme.warning : Theme.error
                    }
                    Text {
                        Accessible.name: text
                        Layout.fillWidth: true
                        visible: card.failed && card.sent && card.summary !== undefined && card.summary !== null
                        text: card.summaryText()
                        textFormat: Text.PlainText
                        clip: true
                        horizontalAlignment: Text.AlignLeft
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Theme.textMuted
                    }
                }

                RoundIconButton {
                    objectName: "record-menu-" + card.tid
                    Layout.alignment: Qt.AlignTop
                    visible: card.finished
                    diameter: 28
                    iconSize: 18
                    iconName: "more_vert"
                    tip: AppStrings.moreActions
                    onClicked: {
                        const at = mapToItem(card, 0, height)
                        card.showMenu(at.x, at.y)
                    }
                }
            }

            TransferProgressBar {
                objectName: "progress-" + card.tid
                Layout.fillWidth: true
                visible: card.running
                progress: card.task ? card.task.progress : undefined
                accessibleName: titleText.visible ? card.wholeTitle : markedTitle.whole
            }

            // Failure and control actions, at the end of the row.
            RowLayout {
                Layout.fillWidth: true
                visible: actions.count > 0
                Item { Layout.fillWidth: true }
                Repeater {
                    id: actions
                    model: card.actionList()
                    delegate: TextButton {
                        objectName: modelData.key
                        text: modelData.label
                        iconName: modelData.icon
                        enabled: modelData.enabled
                        onClicked: modelData.run()
                    }
                }
            }
        }
    }

    // The title as written: transferFilesWithName formatted around a NUL gives the fixed text
    // before and after the middle-elided name of a sent multi-file transfer.
    readonly property var marked: {
        if (!task || task.isText || task.isClipboard || primaryName === "" || !sent || task.itemCount < 2) return []
        const formatted = AppStrings.current.transferFilesWithName(Presentation.isolated("\u0000"), task.itemCount)
        const at = formatted.indexOf("\u0000")
        if (at < 0) return []
        return [formatted.substring(0, at), formatted.substring(at + 1)]
    }
    // `whole`: with the file's name as it is, not shortened in its middle.
    function titleText(whole) {
        if (!task) return ""
        const p = Presentation.current
        const preview = task.textPreview !== undefined && task.textPreview !== null ? p.displayText(task.textPreview) : ""
        if (task.isClipboard) return task.isText ? AppStrings.clipboardText + (preview !== "" ? " · " + p.isolated(preview) : "") : AppStrings.clipboardImage
        if (task.isText) return preview !== "" ? preview : AppStrings.textTransfer
        if (primaryName !== "" && (task.itemCount < 2 || sent)) {
            if (task.itemCount < 2) return whole ? p.displayText(primaryName) : p.middleEllipsis(p.displayText(primaryName))
            return AppStrings.current.transferFilesWithName(whole ? p.displayText(primaryName) : p.isolated(primaryName), task.itemCount)
        }
        return AppStrings.current.transferFiles(task.itemCount)
    }
    function summaryText() {
        if (!summary) return ""
        const lines = []
        const names = function(list) { return list.map(function(name) { return Presentation.isolated(name) }).join(", ") }
        if (summary.packages.length > 0) lines.push(AppStrings.symlinkPackagesTitle + ": " + names(summary.packages))
        if (summary.looseLinks.length > 0) lines.push(AppStrings.symlinkLooseLinksTitle + ": " + names(summary.looseLinks))
        if (summary.omittedCount > 0) lines.push(AppStrings.current.symlinkOmittedCount(summary.omittedCount))
        return lines.join("\n")
    }
    function actionList() {
        if (!task) return []
        const out = []
        const p = Presentation.current
        if (failed) {
            if (sent && !p.isPeerDecisionFailure(errorCode)) {
                const hasSummary = summary !== undefined && summary !== null
                if (!hasSummary) {
                    if (!task.isNonRetryable)
                        out.push({key: "retry-" + tid, icon: "retry", label: AppStrings.retry, enabled: !busy,
                                  run: function() { Shell.controller.retryTransfer(card.tid, false, false) }})
                } else {
                    if (summary.packages.length > 0)
                        out.push({key: "compress-send-" + tid, icon: "archive", label: AppStrings.sendCompressedPackages, enabled: !busy,
                                  run: function() { Shell.controller.retryTransfer(card.tid, true, true) }})
                    if (errorCode !== "manifest.nothing_to_send")
                        out.push({key: "skip-send-" + tid, icon: "skip", label: AppStrings.sendSkippingLinks, enabled: !busy,
                                  run: function() { Shell.controller.retryTransfer(card.tid, false, true) }})
                }
                if (!p.isKnownFailure(errorCode))
                    out.push({key: "error-details-" + tid, icon: "info", label: AppStrings.details, enabled: true,
                              run: function() { card.showError() }})
                out.push({key: "cancel-" + tid, icon: "close", label: AppStrings.cancel, enabled: !busy,
                          run: function() { card.confirmCancel() }})
            } else if (!sent && !p.isKnownFailure(errorCode)) {
                out.push({key: "error-details-" + tid, icon: "info", label: AppStrings.details, enabled: true,
                          run: function() { card.showError() }})
            }
        }
        if (p.isControllable(status)) {
            if (status === 4)
                out.push({key: "resume-" + tid, icon: "resume", label: AppStrings.resume, enabled: !busy,
                          run: function() { Shell.controller.controlTransfer(card.tid, 1) }})
            else
                out.push({key: "pause-" + tid, icon: "pause", label: AppStrings.pause, enabled: !busy,
                          run: function() { Shell.controller.controlTransfer(card.tid, 0) }})
            out.push({key: "cancel-" + tid, icon: "close", label: AppStrings.cancel, enabled: !busy,
                      run: function() { card.confirmCancel() }})
        }
        return out
    }
}
