import QtQuick
import Kelvane
import "../Theme"

// One named symbol of the transcript; a dot for a name the table does not know.
IconGlyph {
    dotWhenUnknown: true
}
