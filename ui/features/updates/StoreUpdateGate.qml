// Wraps everything the application shows. While the service demands an update of a store
// installation (controller.storeGateBlocked), the content stays in place but takes no input,
// no focus and is hidden from accessibility, and the forced-update page covers it. When a
// later check lifts the demand, the same content is usable again.
//
// controller: the UpdateController; strings: the catalogue (AppStrings); localeTag: the UI's
// language tag for the service's message.
import QtQuick
import Pelvane.Updates

Item {
    id: gate

    property QtObject controller
    property QtObject strings
    property string localeTag: "en"
    default property alias content: holder.data
    readonly property bool blocked: controller !== null && controller.storeGateBlocked

    Item {
        id: holder
        objectName: "gateContent"
        anchors.fill: parent
        enabled: !gate.blocked
        visible: !gate.blocked
        Accessible.ignored: gate.blocked
    }

    Loader {
        objectName: "forceUpdateLoader"
        anchors.fill: parent
        // A new page each time the gate closes, so its failure flag starts false.
        active: gate.blocked
        focus: active
        sourceComponent: ForceUpdatePage {
            controller: gate.controller
            strings: gate.strings
            localeTag: gate.localeTag
        }
    }
}
