import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Chat"
import "../Home"
import "../StatusViews"
import "../Workspace"

Rectangle {
    id: column
    required property MainWindowState windowState
    color: Theme.background

    BuildStrip {
        id: buildStrip
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        model: column.windowState.status.buildBanner
    }

    StackLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: buildStrip.bottom
        anchors.bottom: parent.bottom
        currentIndex: column.windowState.detail === MainWindowState.Chat ? 2
                    : column.windowState.detail === MainWindowState.Project ? 1 : 0

        // Home and the project page exist only while they show: hidden behind a chat, their
        // script objects would be marked by every collection the chat's stream causes. What the
        // user would miss of them (scroll place, draft, open sections) is kept in their models.
        Loader {
            active: column.windowState.detail !== MainWindowState.Chat
                    && column.windowState.detail !== MainWindowState.Project
            sourceComponent: HomePage {
                home: column.windowState.home
                status: column.windowState.status
                todoSection: column.windowState.todoSection
            }
        }
        Loader {
            active: column.windowState.detail === MainWindowState.Project
            sourceComponent: ProjectPage {
                objectName: "projectPage"
                page: column.windowState.projectPage
                todoSection: column.windowState.projectTodoSection
            }
        }
        PaneledChatView {
            id: chatView
            objectName: "paneledChatView"
            panels: column.windowState.panels
            screen: column.windowState.chatScreen
            status: column.windowState.status
        }
    }

    SaveLayoutAlert {
        panels: column.windowState.panels
    }
    ManageLayoutsSheet {
        sheetModel: column.windowState.manageLayouts
    }

    // At the top: at the bottom it would lie over the composer's controls. Over a chat, below
    // its header and across the chat alone, clear of the header's buttons and the panels.
    ErrorBanner {
        readonly property bool overChat: column.windowState.detail === MainWindowState.Chat
        windowState: column.windowState
        anchors.top: buildStrip.bottom
        anchors.topMargin: overChat ? chatView.chatHeaderHeight + 8 : 12
        x: overChat ? chatView.chatX + (chatView.chatWidth - width) / 2 : (parent.width - width) / 2
        maximumWidth: (overChat ? chatView.chatWidth : parent.width) - 24
    }
}
