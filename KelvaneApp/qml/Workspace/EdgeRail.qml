import QtQuick
import QtQuick.Controls
import Kelvane

// A place without panels: a thin strip that takes a dropped panel and opens a menu for adding
// one. A line faces the chat; the strip lights up while a panel is dragged over it. A column
// folded for want of room is a rail too: a click makes room for it.
Item {
    id: rail
    required property PaneledChatModel panels
    required property PanelPlaceModel place
    property bool folded: false
    readonly property string help: folded ? panels.foldedHelp : place.railHelp
    readonly property bool vertical: place.slot !== "bottom"
    readonly property bool targeted: drop.containsDrag
    readonly property bool lit: targeted || hover.hovered || activeFocus
    objectName: "edgeRail_" + place.slot
    implicitWidth: vertical ? panels.railThickness : 0
    implicitHeight: vertical ? 0 : panels.railThickness
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: rail.help

    Rectangle {
        anchors.fill: parent
        color: Theme.accent
        opacity: rail.targeted ? 0.25 : 0
    }
    Rectangle {
        anchors.centerIn: parent
        width: rail.vertical ? 2 : 18
        height: rail.vertical ? 18 : 2
        radius: 1
        color: rail.lit ? Theme.accent : Theme.secondaryText
        opacity: rail.lit ? 1 : 0.35
    }
    // The line along the edge that faces the chat.
    Rectangle {
        color: Theme.hairline
        x: rail.place.slot === "left" ? parent.width - 1 : 0
        width: rail.vertical ? 1 : parent.width
        height: rail.vertical ? parent.height : 1
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && !rail.targeted && !MenuWatch.menuOpen
    ToolTip.delay: 600
    ToolTip.text: rail.help

    TapHandler {
        onTapped: {
            if (rail.folded) {
                rail.panels.unfold()
                return
            }
            addMenu.active = true
            addMenu.item.popup()
        }
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                || event.key === Qt.Key_Menu) {
            event.accepted = true
            if (rail.folded) {
                rail.panels.unfold()
                return
            }
            addMenu.active = true
            addMenu.item.popup(rail, 0, 0)
            event.accepted = true
        }
    }
    // Made on first use and kept: until then its entries are not in the window, where every
    // collection of a chat's stream would mark them.
    Loader {
        id: addMenu
        active: false
        sourceComponent: PanelAddMenu {
            parent: rail
            objectName: "railMenu_" + rail.place.slot
            panels: rail.panels
            slot: rail.place.slot
        }
    }

    DropArea {
        id: drop
        objectName: "edgeRailDrop_" + rail.place.slot
        anchors.fill: parent
        keys: [ "application/x-kelvane-panel" ]
        onDropped: (event) => {
            if (rail.panels.dropFrom(rail.place.slot, event.source))
                event.accept()
        }
    }
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 2
        border.color: Theme.accent
        visible: rail.activeFocus
    }
}
