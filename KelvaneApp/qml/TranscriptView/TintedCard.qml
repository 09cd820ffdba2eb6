import QtQuick
import Kelvane

// The rounded, tinted card of tool calls, groups and command cards; content goes inside.
Item {
    id: card
    property color tint: Theme.accent
    property real fillOpacity: 0.06
    property real borderOpacity: 0.14
    property real radius: 8
    default property alias content: holder.data
    implicitHeight: holder.childrenRect.height
    clip: true

    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, card.fillOpacity)
        border.width: 1
        border.color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, card.borderOpacity)
    }
    Item {
        id: holder
        width: card.width
        height: childrenRect.height
    }
}
