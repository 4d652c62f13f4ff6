import QtQuick
import Pelvane.App
import Pelvane.Runtime

// A thin bar in `accent` on brand at 10 %; no value means indeterminate. Moves to a new value
// over 180 ms. Assistive technology reads its value in percent.
LinearProgress {
    id: bar
    property var progress: undefined
    property color accent: Theme.brand
    property real thickness: 6
    indeterminate: progress === undefined || progress === null
    value: indeterminate ? 0 : progress
    implicitHeight: thickness
    // Marks the item accessible, so the item it sits in lists it.
    Accessible.role: Accessible.ProgressBar
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: Theme.alpha(Theme.brand, 0.10)
        clip: true
        Rectangle {
            id: fill
            objectName: "details-bar-fill"
            height: parent.height
            radius: height / 2
            color: bar.accent
            property real shown: bar.value
            Behavior on shown { NumberAnimation { duration: 180 } }
            width: bar.indeterminate ? parent.width * 0.3 : parent.width * Math.max(0, Math.min(1, shown))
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
