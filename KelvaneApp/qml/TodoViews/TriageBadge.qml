import QtQuick
import QtQuick.Controls
import Kelvane

// One impact level: a dot and the level's words on a capsule tinted with its colour; the
// reason, when triage gave one, in the tooltip.
Rectangle {
    id: badge
    property string label
    property color tint: Theme.neutral
    property string help

    implicitWidth: content.implicitWidth + 14
    implicitHeight: content.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.35)
    Accessible.role: Accessible.StaticText
    Accessible.name: help.length > 0 ? help : label

    Row {
        id: content
        x: 7
        y: 3
        spacing: 4
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: badge.tint
        }
        Text {
            text: badge.label
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize - 1
            font.weight: Font.DemiBold
        }
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && help.length > 0
    ToolTip.delay: 500
    ToolTip.text: help
}
