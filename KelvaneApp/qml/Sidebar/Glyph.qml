import QtQuick
import Kelvane
import "../Theme"

// One named symbol of the sidebar.
IconGlyph {
    objectName: "glyph"
}
