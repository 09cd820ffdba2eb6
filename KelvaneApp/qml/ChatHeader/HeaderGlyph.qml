import QtQuick
import Kelvane

// One named symbol of the header and the composer's controls.
Text {
    property string name
    visible: text.length > 0
    text: ChatHeaderGlyphs.glyph(name)
    textFormat: Text.PlainText
    font.pointSize: Theme.captionPointSize
}
