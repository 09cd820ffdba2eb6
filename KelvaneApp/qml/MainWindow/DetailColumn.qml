import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Chat"
import "../Home"
import "../Workspace"

Rectangle {
    id: column
    required property MainWindowState windowState
    color: Theme.background

    StackLayout {
        anchors.fill: parent
        currentIndex: column.windowState.detail === MainWindowState.Chat ? 2
                    : column.windowState.detail === MainWindowState.Project ? 1 : 0

        HomePage {
            home: column.windowState.home
            todoSection: column.windowState.todoSection
        }
        ProjectPage {
            objectName: "projectPage"
            page: column.windowState.projectPage
            todoSection: column.windowState.projectTodoSection
        }
        ChatScreen {
            objectName: "chatView"
            screen: column.windowState.chatScreen
        }
    }

    ErrorBanner {
        windowState: column.windowState
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottomMargin: 12
        maximumWidth: parent.width - 24
    }
}
