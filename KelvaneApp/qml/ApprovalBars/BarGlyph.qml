import QtQuick
import Kelvane

// One named symbol of the bars.
Text {
    property string name
    text: TranscriptGlyphs.glyph(name)
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
}
