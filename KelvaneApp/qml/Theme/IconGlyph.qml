import QtQuick
import Kelvane

// One named symbol drawn from the icon table, sized to sit in a line of text of `size` points.
SymbolIcon {
    size: Theme.captionPointSize
    color: Theme.primaryText
}
