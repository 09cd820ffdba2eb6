import QtQuick
import Kelvane

// One named symbol drawn from the icon table, sized to sit in a line of text of `size` points.
SymbolIcon {
    property real size: Theme.captionPointSize
    color: Theme.primaryText
    implicitWidth: Math.round(size * 1.5)
    implicitHeight: implicitWidth
    baselineOffset: Math.round(implicitHeight * 0.85)
}
