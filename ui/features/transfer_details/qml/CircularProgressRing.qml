import QtQuick
import Pelvane.App
import Pelvane.Runtime
import Pelvane.TransferDetails

// The progress ring with its label in the middle. Assistive technology reads it as a progress
// bar with its value in percent.
LinearProgress {
    id: ring
    property real progress: 0
    property string label
    property color accent: Theme.brand
    implicitWidth: 68
    implicitHeight: 68
    value: progress
    accessibleName: label
    // Marks the item accessible, so the item it sits in lists it.
    Accessible.role: Accessible.ProgressBar
    ProgressRingPainter {
        id: painter
        objectName: "details-progress-ring"
        anchors.fill: parent
        accentColor: ring.accent
        trackColor: Theme.alpha(Theme.brand, 0.10)
        progress: ring.progress
        Behavior on progress { NumberAnimation { duration: 180 } }
    }
    Text {
        anchors.centerIn: parent
        width: parent.width - 20
        height: parent.height - 24
        text: ring.label
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        fontSizeMode: Text.Fit
        minimumPixelSize: 8
        font.pixelSize: 16
        font.weight: Font.Bold
        font.family: Theme.tabularFamily
        color: Theme.textPrimary
        Accessible.ignored: true
    }
}
