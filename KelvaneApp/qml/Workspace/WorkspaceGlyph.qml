import QtQuick
import Kelvane

// One named symbol of the project page and the console.
Text {
    property string name
    visible: text.length > 0
    text: WorkspaceGlyphs.glyph(name)
    textFormat: Text.PlainText
    font.pointSize: Theme.captionPointSize
}
