import QtQuick
import QtQuick.Layouts
import Pelvane.Runtime

// The line between two rows of a section: 1 logical pixel, full width.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.border
    Accessible.ignored: true
}
