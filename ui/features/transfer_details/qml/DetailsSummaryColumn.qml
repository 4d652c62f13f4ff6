import QtQuick
import QtQuick.Layouts
import Pelvane.TransferDetails

// The upper part of the page: status header, peer card, and the progress or failure card.
ColumnLayout {
    id: column
    property TransferDetailsState state
    property var devices
    signal collapse()
    signal diagnostics()
    spacing: 14

    DetailsHeaderRow {
        Layout.fillWidth: true
        figures: column.state.header
        onCollapse: column.collapse()
    }
    DetailsPeerCard {
        Layout.fillWidth: true
        task: column.state.task
        detail: column.state.hasDetail ? column.state.detail : undefined
        devices: column.devices
    }
    GlobalProgressCard {
        visible: column.state.status !== 5
        Layout.fillWidth: true
        figures: column.state.progress
        samples: column.state.speedSamples
    }
    SessionFailureCard {
        visible: column.state.status === 5
        Layout.fillWidth: true
        figures: column.state.failure
        transferId: column.state.transferId
        onDiagnostics: column.diagnostics()
    }
}
