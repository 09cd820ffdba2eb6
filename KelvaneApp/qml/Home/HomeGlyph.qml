import QtQuick
import Kelvane

// One named symbol of the home page.
Text {
    property string name
    visible: text.length > 0
    text: HomeGlyphs.glyph(name)
    textFormat: Text.PlainText
    font.pointSize: Theme.captionPointSize
}
