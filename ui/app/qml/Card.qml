import QtQuick
import Pelvane.Runtime

// The card surface: `surface` at 94 % opacity, radius 20, 10 pixels of space below.
Item {
    id: card
    property alias radius: surface.radius
    property alias outline: surface.border
    property real padding: 16
    default property alias content: inner.data
    implicitHeight: inner.childrenRect.height + 2 * padding + 10
    Rectangle {
        id: surface
        anchors.fill: parent
        anchors.bottomMargin: 10
        radius: 20
        color: Theme.alpha(Theme.surface, 0.94)
    }
    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.padding
        anchors.bottomMargin: card.padding + 10
    }
}
