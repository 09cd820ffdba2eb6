import QtQuick
import QtQuick.Controls
import Kelvane

// The window's menus: a popup does not follow the window's palette (its disabled colours never
// reach it), so the surface and both states of the text are set here, once. An entry that
// draws its own text picks the secondary colour itself when disabled.
Menu {
    id: themedMenu
    // While a menu is open, no control's tooltip lies over it.
    onOpened: MenuWatch.opened(themedMenu)
    onClosed: MenuWatch.closed(themedMenu)
    palette.window: Theme.surface
    palette.base: Theme.surface
    // By group: a colour set for every group at once would cover the disabled one below.
    palette.active.windowText: Theme.primaryText
    palette.active.text: Theme.primaryText
    palette.active.buttonText: Theme.primaryText
    palette.inactive.windowText: Theme.primaryText
    palette.inactive.text: Theme.primaryText
    palette.inactive.buttonText: Theme.primaryText
    // A disabled entry is told apart and still reads on the surface.
    palette.disabled.windowText: Theme.secondaryText
    palette.disabled.text: Theme.secondaryText
    palette.disabled.buttonText: Theme.secondaryText
    palette.disabled.highlightedText: Theme.secondaryText
    background: Rectangle {
        implicitWidth: 200
        color: Theme.surface
        border.color: Theme.hairline
        radius: 6
    }
}
