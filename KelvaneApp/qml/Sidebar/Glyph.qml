import QtQuick
import Kelvane

// One named symbol of the sidebar.
IconGlyph {
    objectName: "glyph"
}
