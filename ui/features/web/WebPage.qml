// A full-screen page showing one of the service's pages (privacy policy, user guide) in an
// embedded web view, with the UI's title, a thin progress bar while loading, and the failure
// message with a retry button when the page cannot be loaded. Escape or the back button
// leave it (closed()). Only https pages of the service host load here; other https links open
// in the default browser.
//
// url: the address, with its "lang" already set (WebPages.withLanguage)
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtWebEngine
import Pelvane.Web

FocusScope {
    id: page

    property url url
    property string title
    property string failureMessage
    property string retryText: "Retry"
    property string backText: "Back"
    // What the shown page is doing; changes only while the page is shown.
    property bool loading: true
    property bool failed: false

    signal closed()

    function load() {
        if (!WebPages.allowsInPage(page.url)) {
            loading = false
            failed = true
            return
        }
        // The page starts with an empty cache: its off-the-record profile is its own. Qt
        // WebEngine 6.4's clearHttpCache() stalls the next load of that profile, so a retry
        // reloads around the cache instead, which asks the service again just the same.
        if (view.url.toString() === page.url.toString())
            view.reloadAndBypassCache()
        else
            view.url = page.url
    }
    function retry() {
        failed = false
        loading = true
        load()
    }
    function leave() {
        view.stop()
        visible = false
        closed()
    }

    focus: true
    Keys.onEscapePressed: leave()
    Component.onCompleted: load()

    Rectangle {
        anchors.fill: parent
        color: page.palette.window
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ToolBar {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    objectName: "backButton"
                    text: "\u2039"
                    font.pixelSize: 22
                    Accessible.name: page.backText
                    onClicked: page.leave()
                }
                Label {
                    text: page.title
                    elide: Label.ElideRight
                    font.bold: true
                    Layout.fillWidth: true
                    Accessible.role: Accessible.Heading
                }
            }
        }

        ProgressBar {
            objectName: "progressBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 2
            indeterminate: true
            visible: page.loading && !page.failed
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            WebEngineView {
                id: view
                objectName: "webView"
                anchors.fill: parent
                visible: !page.failed
                settings.javascriptEnabled: true
                profile: WebEngineProfile {
                    id: profile
                    offTheRecord: true
                }

                onLoadingChanged: function(info) {
                    if (!page.visible)
                        return
                    if (info.status === WebEngineView.LoadStartedStatus) {
                        page.loading = true
                    } else if (info.status === WebEngineView.LoadSucceededStatus) {
                        page.loading = false
                    } else if (info.status === WebEngineView.LoadFailedStatus) {
                        page.loading = false
                        page.failed = true
                    }
                }
                onRenderProcessTerminated: function(status, code) {
                    if (status !== WebEngineView.NormalTerminationStatus && page.visible) {
                        page.loading = false
                        page.failed = true
                    }
                }
                onNavigationRequested: function(request) {
                    if (WebPages.allowsInPage(request.url))
                        return
                    request.reject()
                    if (request.isMainFrame && WebPages.opensOutside(request.url))
                        Qt.openUrlExternally(request.url)
                }
                onNewWindowRequested: function(request) {
                    if (WebPages.opensOutside(request.requestedUrl))
                        Qt.openUrlExternally(request.requestedUrl)
                }
                onCertificateError: function(error) {
                    WebPages.answerCertificateError(error)
                }
            }

            ColumnLayout {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 480)
                visible: page.failed
                spacing: 16

                Label {
                    objectName: "failureLabel"
                    text: page.failureMessage
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "retryButton"
                    text: page.retryText
                    highlighted: true
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: page.retry()
                }
            }
        }
    }
}
