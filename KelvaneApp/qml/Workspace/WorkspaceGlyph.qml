import QtQuick
import Kelvane
import "../Theme"

// One named symbol of the project page and the console, from the icon table; nothing for an empty name.
IconGlyph {
    visible: name.length > 0
}
