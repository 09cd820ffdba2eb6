import QtQuick
import QtQuick.Controls
import Kelvane

// The call's detail in monospace: its natural height up to maxHeight, scrolling beyond.
Rectangle {
    id: box
    objectName: "approvalDetailBox"
    property string text
    property real maxHeight: 220
    implicitHeight: Math.min(maxHeight, content.implicitHeight + 16)
    radius: 8
    color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.06)
    border.width: 1
    border.color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.15)
    clip: true

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 16
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: flick.contentHeight > flick.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }
        BarText {
            id: content
            x: 8
            y: 8
            width: flick.width - 16
            text: box.text
            font.family: "monospace"
        }
    }
}
