import QtQuick
import Kelvane

// One named symbol of the transcript, drawn from its symbol table.
Text {
    property string name
    property real size: Theme.captionPointSize
    text: TranscriptGlyphs.glyph(name)
    textFormat: Text.PlainText
    font.pointSize: size
    horizontalAlignment: Text.AlignHCenter
}
