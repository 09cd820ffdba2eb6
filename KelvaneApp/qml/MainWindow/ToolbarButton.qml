import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

ToolButton {
    id: button
    property string help
    // The menu the button opened: its tooltip would cover the menu's first line.
    property bool menuOpen: false

    palette.buttonText: Theme.primaryText
    ToolTip.visible: hovered && help.length > 0 && !menuOpen && !MenuWatch.menuOpen
    ToolTip.delay: 600
    ToolTip.text: help
    FocusRing {}
}
