import QtQuick
import Kelvane
import "../Theme"

// One named symbol of the header and the composer's controls; nothing for no name.
IconGlyph {
    visible: known
}
