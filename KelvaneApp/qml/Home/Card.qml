import QtQuick
import Kelvane

// The card look of the home page: the surface colour in a rounded rectangle with a hairline
// border inside it.
Rectangle {
    radius: 12
    color: Theme.surface
    border.width: 1
    border.color: Theme.hairline
}
