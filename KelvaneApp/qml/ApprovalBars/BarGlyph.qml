import QtQuick
import Kelvane
import "../Theme"

// One named symbol of the bars.
IconGlyph {
    dotWhenUnknown: true
}
