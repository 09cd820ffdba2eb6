import QtQuick
import Kelvane

// One named symbol, drawn from the sidebar's symbol table.
Text {
    objectName: "glyph"
    property string name
    text: SidebarGlyphs.glyph(name)
    textFormat: Text.PlainText
    font.pointSize: Theme.captionPointSize
}
