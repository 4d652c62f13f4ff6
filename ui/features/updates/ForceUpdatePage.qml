// The full-screen page of the store update gate: the badge, "Update required · <version>",
// the service's message (or the catalogue's), one button to the store, and the store's
// failure text after an attempt that opened nothing. There is no way to close it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

FocusScope {
    id: page

    property QtObject controller
    property QtObject strings
    property string localeTag: "en"
    property bool openFailed: false

    function text(key) { return page.strings ? page.strings[key] : key }
    function open() {
        page.controller.openStorePage(false)
    }

    Connections {
        target: page.controller
        function onStoreOpenFinished(opened, writeReview) {
            if (!writeReview && page.visible)
                page.openFailed = !opened
        }
    }

    Rectangle {
        anchors.fill: parent
        color: page.palette.window
    }

    // Takes every pointer event, so nothing below sees one.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: function(wheel) { wheel.accepted = true }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(420, parent.width - 48)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 16

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 72
                height: 72
                radius: 18
                color: Qt.rgba(0.23, 0.49, 0.96, 0.12)
                Accessible.ignored: true
                Image {
                    anchors.centerIn: parent
                    width: 50
                    height: 50
                    source: "assets/branding/paper_plane.png"
                    sourceSize: Qt.size(100, 100)
                    Accessible.ignored: true
                }
            }
            Label {
                objectName: "forceTitle"
                text: page.text("updateRequired") + " · " + (page.controller ? page.controller.noticeVersion : "")
                font.bold: true
                font.pixelSize: 20
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
            }
            Label {
                objectName: "forceBody"
                text: {
                    const message = page.controller ? page.controller.noticeMessage(page.localeTag) : ""
                    return message !== "" ? message : page.text("updateRequiredBody")
                }
                opacity: 0.7
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Button {
                objectName: "goToStoreButton"
                Layout.alignment: Qt.AlignHCenter
                text: page.text("updateGoToStore")
                icon.source: "assets/branding/open_in_new.svg"
                highlighted: true
                font.capitalization: Font.MixedCase
                focus: true
                activeFocusOnTab: true
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: page.open()
            }
            Label {
                objectName: "forceFailure"
                visible: page.openFailed
                text: page.text("updateStoreOpenFailed")
                color: "#b3261e"
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }
    }
}
