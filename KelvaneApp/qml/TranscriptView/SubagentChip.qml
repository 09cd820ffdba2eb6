import QtQuick
import QtQuick.Controls
import Kelvane

// A subagent's state as a small capsule: a spinner or a symbol, and a word.
Rectangle {
    id: chip
    property string runState
    property string label
    property string icon
    readonly property color tint: runState === "failed" ? Theme.danger : runState === "done" ? Theme.success : Theme.orchestra
    implicitWidth: line.implicitWidth + 14
    implicitHeight: line.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)

    Row {
        id: line
        anchors.centerIn: parent
        spacing: 4
        SubagentGlyph {
            runState: chip.runState
            icon: chip.icon
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: chip.label
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize - 1
            font.weight: Font.Medium
            color: chip.tint
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
