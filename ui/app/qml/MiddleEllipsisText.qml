import QtQuick
import Pelvane.App

// A name cut in the middle to fit its width, keeping its start and its extension; assistive
// technology always reads the whole name.
Text {
    id: label
    property string fullText
    property string prefix
    property string suffix
    property int lines: 1
    readonly property string whole: prefix + fullText + suffix
    text: EllipsisFitter.fit(fullText, prefix, suffix, font, width > 0 ? width : Infinity, lines)
    wrapMode: Text.WordWrap
    maximumLineCount: lines
    clip: true
    horizontalAlignment: Text.AlignLeft
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: whole
}
