import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// The Build or the Run control: a button for one command, a menu of them for several.
SymbolButton {
    id: control
    property BuildRunControlsModel controls
    property string label
    property var commands: []
    property bool isMenu: false
    property string help

    text: label
    Accessible.name: label
    ToolTip.visible: hovered && help.length > 0 && !MenuWatch.menuOpen
    ToolTip.delay: 600
    ToolTip.text: help
    onClicked: {
        if (isMenu)
            menu.popup(control, 0, control.height)
        else if (commands.length > 0)
            controls.open(commands[0].id)
    }

    ThemedMenu {
        id: menu
        objectName: control.objectName + "Menu"
        Repeater {
            model: control.commands
            delegate: MenuItem {
                required property var modelData
                text: modelData.label
                onTriggered: control.controls.open(modelData.id)
            }
        }
    }
}
