import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// The round button that brings the transcript back to its latest message, floating at the
// bottom centre of the pane while the list is away from its end. It slides in from the bottom
// edge with a fade.
Item {
    id: tail
    required property ScrollFollowController follow
    required property bool animate
    signal jumped()
    readonly property bool shown: !follow.atBottom
    width: 30
    height: 30
    visible: opacity > 0
    opacity: shown ? 1 : 0
    property real lift: shown ? 0 : -24
    transform: Translate { y: -tail.lift }

    Behavior on opacity { enabled: tail.animate; NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
    Behavior on lift { enabled: tail.animate; NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 1
        radius: width / 2
        color: "#2e000000"
    }
    Button {
        id: button
        objectName: "jumpToBottomButton"
        anchors.fill: parent
        hoverEnabled: true
        ToolTip.visible: hovered
        ToolTip.text: "Jump to the latest message"
        Accessible.name: "Jump to the latest message"
        onClicked: tail.jumped()
        FocusRing { radius: width / 2 }
        background: Rectangle {
            radius: width / 2
            color: Theme.surface
            opacity: 0.94
            border.width: 0.5
            border.color: Theme.hairline
        }
        contentItem: Item {
            // A chevron pointing down.
            Rectangle {
                x: parent.width / 2 - width + 1.5
                y: parent.height / 2 - 3
                width: 8; height: 2; radius: 1
                color: Theme.accent
                rotation: 45
                transformOrigin: Item.Right
            }
            Rectangle {
                x: parent.width / 2 - 1.5
                y: parent.height / 2 - 3
                width: 8; height: 2; radius: 1
                color: Theme.accent
                rotation: -45
                transformOrigin: Item.Left
            }
        }
    }
}
