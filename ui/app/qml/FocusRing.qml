import QtQuick
import Pelvane.Runtime

// The visible keyboard focus mark of a control: a brand-coloured ring around its shape.
Rectangle {
    anchors.fill: parent
    anchors.margins: -3
    radius: parent.radius !== undefined ? parent.radius + 3 : 6
    color: "transparent"
    border.width: 2
    border.color: Theme.brand
}
