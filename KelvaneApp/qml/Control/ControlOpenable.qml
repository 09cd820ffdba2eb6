import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A line that opens its chat: by click, by Enter while focused, and from its context menu
// ("Open Chat", also on the Menu key).
FocusScope {
    id: openable
    required property Item pane
    required property string openID
    property string tooltip
    activeFocusOnTab: openable.openID !== ""

    function openChat() { openable.pane.panel.open(openable.openID) }

    Keys.onReturnPressed: openable.openChat()
    Keys.onEnterPressed: openable.openChat()
    Keys.onMenuPressed: menu.popup(openable, 8, openable.height / 2)

    FocusRing {}
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && openable.tooltip !== "" && !MenuWatch.menuOpen
    ToolTip.delay: 600
    ToolTip.text: openable.tooltip

    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: openable.openChat()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => menu.popup(openable, point.position.x, point.position.y)
    }
    ThemedMenu {
        id: menu
        objectName: "openChatMenu"
        MenuItem {
            text: openable.pane.panel.openChatLabel
            onTriggered: openable.openChat()
        }
    }
}
