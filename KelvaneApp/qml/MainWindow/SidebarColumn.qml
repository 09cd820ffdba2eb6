import QtQuick
import QtQuick.Controls
import Kelvane
import "../Sidebar"

Rectangle {
    id: column
    required property MainWindowState windowState
    color: Theme.sidebar

    SidebarView {
        objectName: "sidebarList"
        anchors.fill: parent
        sidebar: column.windowState.sidebar
    }
}
