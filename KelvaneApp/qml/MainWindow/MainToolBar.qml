import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

ToolBar {
    id: bar
    required property MainWindowState windowState

    background: Rectangle {
        color: Theme.sidebar
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.hairline
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 6
        spacing: 2

        ToolbarButton {
            objectName: "toggleSidebarButton"
            text: "Toggle Sidebar"
            help: "Show or hide the sidebar"
            onClicked: bar.windowState.toggleSidebar()
        }
        ToolbarButton {
            objectName: "homeButton"
            text: "Home"
            help: "Back to the dashboard"
            onClicked: bar.windowState.goHome()
        }
        ToolbarButton {
            objectName: "addProjectButton"
            text: "Add Project"
            help: "Add a project"
            onClicked: bar.windowState.addProject()
        }
        Item {
            Layout.fillWidth: true
        }
    }
}
