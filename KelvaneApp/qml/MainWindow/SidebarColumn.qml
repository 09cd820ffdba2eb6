import QtQuick
import QtQuick.Controls
import Kelvane
import "../Sidebar"
import "../StatusViews"

Rectangle {
    id: column
    required property MainWindowState windowState
    color: Theme.sidebar

    // An update found in the background pushes the list down; none takes no space.
    UpdateBanner {
        id: updateBanner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        updater: column.windowState.updater
    }

    SidebarView {
        objectName: "sidebarList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: updateBanner.bottom
        anchors.bottom: parent.bottom
        sidebar: column.windowState.sidebar
        queuePanel: column.windowState.queuePanel
        controlPanel: column.windowState.controlPanel
    }
}
