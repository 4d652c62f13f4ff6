import QtQuick
import Pelvane.App
import Pelvane.Runtime

// A 6-pixel progress bar with round ends in the brand colour on a brand tint; no value means
// indeterminate. Assistive technology reads its value in percent.
LinearProgress {
    id: bar
    property var progress: undefined
    indeterminate: progress === undefined || progress === null
    value: indeterminate ? 0 : progress
    implicitHeight: 6
    // Marks the item accessible, so the item it sits in lists it.
    Accessible.role: Accessible.ProgressBar
    Rectangle {
        anchors.fill: parent
        radius: 3
        color: Theme.alpha(Theme.brand, 0.15)
        clip: true
        Rectangle {
            id: fill
            height: parent.height
            radius: 3
            color: Theme.brand
            width: bar.indeterminate ? parent.width * 0.3 : parent.width * shown
            property real shown: bar.value
            Behavior on shown { NumberAnimation { duration: 180 } }
            x: bar.indeterminate ? slide : 0
            property real slide: 0
            SequentialAnimation on slide {
                running: bar.indeterminate && bar.visible
                loops: Animation.Infinite
                NumberAnimation { from: -fill.width; to: bar.width; duration: 1200 }
            }
        }
    }
}
