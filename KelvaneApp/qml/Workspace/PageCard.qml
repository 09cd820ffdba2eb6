import QtQuick
import Kelvane

// The page's card: the surface colour in a rounded rectangle with a 1-point border inside.
Rectangle {
    color: Theme.surface
    radius: 12
    border.width: 1
    border.color: Theme.hairline
}
