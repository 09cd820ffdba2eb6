import QtQuick
import QtQuick.Controls
import Qt.labs.qmlmodels
import Kelvane
import "../ModelProvider"
import "../Control"

// The sidebar's one list: every row kind is drawn by its own delegate.
ListView {
    id: list
    required property SidebarModel sidebar
    // The Queue mode's panel; without one the mode shows a plain pane.
    property ModelQueuePanel queuePanel: null
    // The Control mode's panel; without one the mode shows a plain pane.
    property ControlPanel controlPanel: null

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    model: list.sidebar.rows
    leftMargin: 5
    rightMargin: 5
    ScrollBar.vertical: ScrollBar {}

    // Tab follows the order of the list's children, and a row made after the others (a chat
    // added, a row scrolled back into view) comes last: the rows made are put in their order.
    function keepTabOrder() {
        list.sidebar.stackInOrder(list.contentItem)
    }

    delegate: DelegateChooser {
        role: "kind"

        DelegateChoice {
            roleValue: "switcher"
            ModeSwitcher {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                width: ListView.view.width - 10
                sidebar: list.sidebar
            }
        }
        DelegateChoice {
            roleValue: "recentsHeader"
            PaneHeader {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                required property string text
                width: ListView.view.width - 10
                icon: "clock"
                summary: text
                bottomSpace: 8
            }
        }
        DelegateChoice {
            roleValue: "panel"
            Loader {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                id: panelLoader
                required property string text
                width: ListView.view.width - 10
                sourceComponent: panelLoader.text === "intelligence" && list.queuePanel !== null ? queuePane
                               : panelLoader.text === "control" && list.controlPanel !== null ? controlPane : plainPane

                Component {
                    id: queuePane
                    ModelQueuePane {
                        sidebar: list.sidebar
                        panel: list.queuePanel
                        maxBodyHeight: list.sidebar.panelBodyHeight
                    }
                }
                Component {
                    id: controlPane
                    ControlPane {
                        panel: list.controlPanel
                        maxBodyHeight: list.sidebar.panelBodyHeight
                    }
                }
                Component {
                    id: plainPane
                    SidebarPane {
                        sidebar: list.sidebar
                        icon: panelLoader.text === "control" ? "atom" : "sparkles"
                        summary: panelLoader.text === "control" ? "Kelvane Control" : "Model queue"
                        maxBodyHeight: list.sidebar.panelBodyHeight
                        placeholderText: panelLoader.text === "control" ? "Nothing to show yet." : "No model requests."
                    }
                }
            }
        }
        DelegateChoice {
            roleValue: "addProjectHint"
            HintRow {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                objectName: "addProjectHint"
                width: ListView.view.width - 10
                actionable: true
                onActivated: list.sidebar.requestAddProject()
            }
        }
        DelegateChoice {
            roleValue: "noChats"
            HintRow {
                width: ListView.view.width - 10
                caption: true
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
            }
        }
        DelegateChoice {
            roleValue: "projectHeader"
            ProjectHeader {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                width: ListView.view.width - 10
                sidebar: list.sidebar
            }
        }
        DelegateChoice {
            roleValue: "chat"
            ChatRow {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                width: ListView.view.width - 10
                sidebar: list.sidebar
            }
        }
        DelegateChoice {
            roleValue: "collapseToggle"
            FoldRow {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                required property string projectID
                width: ListView.view.width - 10
                onToggled: list.sidebar.toggleCollapsed(projectID)
            }
        }
        DelegateChoice {
            roleValue: "archivedHeader"
            FoldRow {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                required property string projectID
                width: ListView.view.width - 10
                onToggled: list.sidebar.toggleArchive(projectID)
            }
        }
        DelegateChoice {
            roleValue: "archivedProjectsHeader"
            FoldRow {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                width: ListView.view.width - 10
                onToggled: list.sidebar.toggleArchivedProjects()
            }
        }
        DelegateChoice {
            roleValue: "archivedProject"
            ArchivedProjectRow {
                required property int index
                Component.onCompleted: Qt.callLater(list.keepTabOrder)
                onIndexChanged: Qt.callLater(list.keepTabOrder)
                width: ListView.view.width - 10
                sidebar: list.sidebar
            }
        }
    }
}
