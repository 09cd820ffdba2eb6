import QtQuick
import Kelvane
import "../Theme"

// One named symbol of the project page and the console, from the icon table, sized to a line
// of text of `font.pointSize` points; nothing for an empty name.
IconGlyph {
    property font font: Qt.font({ pointSize: Theme.captionPointSize })
    size: font.pointSize
    visible: name.length > 0
}
