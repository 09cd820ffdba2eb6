import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../Workspace"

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
        // The panels around the open chat; its symbol takes the toolbar's text colour.
        ToolbarButton {
            id: panelsButton
            objectName: "panelsButton"
            visible: bar.windowState.detail === MainWindowState.Chat
            text: "Panels"
            help: bar.windowState.panels.menuHelp
            menuOpen: panelsMenu.item !== null && panelsMenu.item.visible
            Layout.rightMargin: 6
            contentItem: Row {
                spacing: 6
                IconGlyph {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "rectangle.split.3x1"
                    size: Theme.bodyPointSize
                    color: Theme.primaryText
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: panelsButton.text
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                }
            }
            onClicked: {
                panelsMenu.active = true
                panelsMenu.item.popup(panelsButton, 0, panelsButton.height)
            }
            // Made on first use and kept: until then its entries and submenus are not in the
            // window, where every collection of a chat's stream would mark them.
            Loader {
                id: panelsMenu
                active: false
                sourceComponent: PanelsMenu {
                    panels: bar.windowState.panels
                }
            }
        }
    }
}
