import QtQuick
import QtQuick.Controls
import Kelvane

// The activity calendar: one square per day, weeks as columns ending with this week, shaded by
// the day's tokens or messages, freeze days in the frozen colour, and a bubble for the day under
// the pointer.
Item {
    id: root
    objectName: "activityGrid"
    required property ActivityGridModel grid

    implicitWidth: 16 * grid.cellSize + 15 * grid.gap
    implicitHeight: grid.gridHeight
    onWidthChanged: grid.width = width
    Component.onCompleted: grid.width = width

    Item {
        id: cells
        width: root.width
        height: root.height
        clip: root.grid.gridWidth > root.width

        Repeater {
            model: root.grid
            Rectangle {
                id: square
                required property int index
                required property int column
                required property int row
                required property string fill
                required property real shade
                required property string tooltip
                required property bool future
                x: column * (root.grid.cellSize + root.grid.gap)
                y: row * (root.grid.cellSize + root.grid.gap)
                width: root.grid.cellSize
                height: root.grid.cellSize
                radius: 2
                color: fill === "future" ? "transparent"
                     : fill === "frozen" ? Theme.frozen
                     : fill === "shaded" ? Qt.rgba(Theme.activityBase.r, Theme.activityBase.g, Theme.activityBase.b, shade)
                     : Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.15)
                border.width: 1
                border.color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b,
                                      root.grid.hoveredIndex === index ? 0.35 : 0)
                Accessible.name: tooltip
                MouseArea {
                    anchors.fill: parent
                    enabled: !square.future
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                    onEntered: root.grid.enter(square.index)
                    onExited: root.grid.leave(square.index)
                }
            }
        }
    }

    Item {
        id: bubble
        objectName: "activityBubble"
        visible: root.grid.hoveredIndex >= 0
        enabled: false
        z: 10
        width: bubbleText.implicitWidth + 12
        height: bubbleText.implicitHeight + 8
        x: root.grid.bubbleLeading ? root.grid.bubbleX : root.width - width + root.grid.bubbleX
        y: root.grid.bubbleTop ? root.grid.bubbleY : root.height - height + root.grid.bubbleY

        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.bottomMargin: -1
            radius: 6
            color: Qt.rgba(0, 0, 0, 0.18)
        }
        Rectangle {
            anchors.fill: parent
            radius: 6
            color: Theme.surface
            border.width: 1
            border.color: Theme.hairline
        }
        Label {
            id: bubbleText
            anchors.centerIn: parent
            text: root.grid.bubbleText
            textFormat: Text.PlainText
            color: Theme.primaryText
            font.pointSize: Theme.captionPointSize
        }
    }
}
