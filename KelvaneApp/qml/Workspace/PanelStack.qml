import QtQuick
import QtQuick.Layouts
import Kelvane

// The panels of one place, sharing its length equally: top to bottom in a column, left to right
// in the bottom row. The whole stack takes a dropped panel, at the end.
Rectangle {
    id: stack
    required property PaneledChatModel panels
    required property PanelPlaceModel place
    readonly property bool row: place.slot === "bottom"
    objectName: "panelStack_" + place.slot
    color: Theme.background

    GridLayout {
        anchors.fill: parent
        flow: stack.row ? GridLayout.LeftToRight : GridLayout.TopToBottom
        rows: stack.row ? 1 : Math.max(1, stack.place.count)
        columns: stack.row ? Math.max(1, stack.place.count) : 1
        rowSpacing: 0
        columnSpacing: 0

        Repeater {
            model: stack.place
            delegate: Item {
                id: slot
                required property int index
                required property string instanceID
                required property string title
                required property string symbol
                required property string subtitle
                required property string dragPayload
                required property PanelContent content
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: 1
                // Every panel but the first has a divider before it.
                Rectangle {
                    id: divider
                    visible: slot.index > 0
                    color: Theme.hairline
                    width: stack.row ? 1 : parent.width
                    height: stack.row ? parent.height : 1
                }
                PanelContainer {
                    anchors.fill: parent
                    anchors.leftMargin: stack.row && slot.index > 0 ? 1 : 0
                    anchors.topMargin: !stack.row && slot.index > 0 ? 1 : 0
                    panels: stack.panels
                    place: stack.place
                    instanceID: slot.instanceID
                    title: slot.title
                    symbol: slot.symbol
                    subtitle: slot.subtitle
                    dragPayload: slot.dragPayload
                    content: slot.content
                }
            }
        }
    }

    DropArea {
        objectName: "panelStackDrop_" + stack.place.slot
        anchors.fill: parent
        keys: [ "application/x-kelvane-panel" ]
        onDropped: (drop) => {
            if (stack.panels.dropFrom(stack.place.slot, drop.source))
                drop.accept()
        }
    }
}
