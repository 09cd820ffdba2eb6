import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

ToolButton {
    id: button
    property string help

    palette.buttonText: Theme.primaryText
    ToolTip.visible: hovered && help.length > 0
    ToolTip.delay: 600
    ToolTip.text: help
    FocusRing {}
}
