import QtQuick
import Kelvane

// One named symbol of the header and the composer's controls; nothing for no name.
IconGlyph {
    visible: known
}
