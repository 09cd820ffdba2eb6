import QtQuick
import Kelvane

// One named symbol of the bars.
IconGlyph {
    dotWhenUnknown: true
}
