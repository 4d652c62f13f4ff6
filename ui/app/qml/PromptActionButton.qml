import QtQuick
import QtQuick.Controls
import Pelvane.Runtime

// One action of a prompt surface: filled, outlined or text, by its style.
Loader {
    id: holder
    property var action
    objectName: action ? action.key + "-holder" : ""
    sourceComponent: !action ? null : action.style === "filled" ? filled : action.style === "outlined" ? outlined : plain
    Component {
        id: filled
        FilledButton {
            objectName: holder.action.key
            text: holder.action.label
            enabled: holder.action.enabled !== false
            fill: holder.action.fill !== undefined ? holder.action.fill : Theme.brand
            onClicked: holder.action.run()
        }
    }
    Component {
        id: outlined
        OutlinedButton {
            objectName: holder.action.key
            text: holder.action.label
            enabled: holder.action.enabled !== false
            onClicked: holder.action.run()
        }
    }
    Component {
        id: plain
        TextButton {
            objectName: holder.action.key
            text: holder.action.label
            enabled: holder.action.enabled !== false
            textColor: holder.action.textColor !== undefined ? holder.action.textColor : Theme.brand
            onClicked: holder.action.run()
        }
    }
}
