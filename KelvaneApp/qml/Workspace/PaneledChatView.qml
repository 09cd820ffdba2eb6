import QtQuick
import QtQuick.Layouts
import Kelvane
import "../Chat"

// The open chat with the panels of the working layout around it: a column on each side running
// the full height, and a row under the chat between them. An empty place is a rail. Sizes come
// from the model, which keeps the chat at least 360 wide and as tall as it needs.
Item {
    id: view
    required property PaneledChatModel panels
    required property ChatScreenModel screen
    property StatusSurfaces status: null
    // The chat's place in the view, and where its header ends.
    readonly property real chatX: chatCentre.x
    readonly property real chatWidth: chatCentre.width
    readonly property real chatHeaderHeight: chatScreen.headerHeight

    // Every place's visibility goes through the view's own: a layout hidden by the stack of
    // pages does not notice a child shown meanwhile, and would leave a panel added on the home
    // page unplaced (at the top, no height) once the chat opens.
    Binding { target: view.panels; property: "areaWidth"; value: view.width }
    Binding { target: view.panels; property: "areaHeight"; value: view.height }
    Binding { target: view.panels; property: "chatWantedHeight"; value: chatScreen.wantedHeight }
    Binding { target: view.panels; property: "chatNeededHeight"; value: chatScreen.neededHeight }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        EdgeRail {
            visible: view.visible && (view.panels.left.empty || view.panels.leftFolded)
            Layout.fillHeight: true
            Layout.preferredWidth: view.panels.railThickness
            panels: view.panels
            place: view.panels.left
            folded: view.panels.leftFolded
        }
        PanelStack {
            visible: view.visible && !view.panels.left.empty && !view.panels.leftFolded
            Layout.fillHeight: true
            Layout.preferredWidth: view.panels.leftWidth
            Layout.minimumWidth: view.panels.leftWidth
            Layout.maximumWidth: view.panels.leftWidth
            panels: view.panels
            place: view.panels.left
        }
        ResizeHandle {
            visible: view.visible && !view.panels.left.empty && !view.panels.leftFolded
            Layout.fillHeight: true
            Layout.preferredWidth: view.panels.handleThickness
            panels: view.panels
            slot: "left"
        }

        ColumnLayout {
            id: chatCentre
            objectName: "chatCentre"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            spacing: 0

            ChatScreen {
                id: chatScreen
                objectName: "chatView"
                Layout.fillWidth: true
                Layout.fillHeight: true
                screen: view.screen
                status: view.status
            }
            EdgeRail {
                visible: view.visible && view.panels.bottom.empty
                Layout.fillWidth: true
                Layout.preferredHeight: view.panels.railThickness
                panels: view.panels
                place: view.panels.bottom
            }
            ResizeHandle {
                visible: view.visible && !view.panels.bottom.empty
                Layout.fillWidth: true
                Layout.preferredHeight: view.panels.handleThickness
                panels: view.panels
                slot: "bottom"
            }
            PanelStack {
                visible: view.visible && !view.panels.bottom.empty
                Layout.fillWidth: true
                Layout.preferredHeight: view.panels.bottomHeight
                Layout.minimumHeight: view.panels.bottomHeight
                Layout.maximumHeight: view.panels.bottomHeight
                panels: view.panels
                place: view.panels.bottom
            }
        }

        ResizeHandle {
            visible: view.visible && !view.panels.right.empty && !view.panels.rightFolded
            Layout.fillHeight: true
            Layout.preferredWidth: view.panels.handleThickness
            panels: view.panels
            slot: "right"
        }
        PanelStack {
            visible: view.visible && !view.panels.right.empty && !view.panels.rightFolded
            Layout.fillHeight: true
            Layout.preferredWidth: view.panels.rightWidth
            Layout.minimumWidth: view.panels.rightWidth
            Layout.maximumWidth: view.panels.rightWidth
            panels: view.panels
            place: view.panels.right
        }
        EdgeRail {
            visible: view.visible && (view.panels.right.empty || view.panels.rightFolded)
            Layout.fillHeight: true
            Layout.preferredWidth: view.panels.railThickness
            panels: view.panels
            place: view.panels.right
            folded: view.panels.rightFolded
        }
    }
}
