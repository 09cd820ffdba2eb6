import QtQuick
import QtQuick.Layouts
import Kelvane

// "$" and a command on a lightly tinted rounded block.
Rectangle {
    id: block
    property string command
    property color tint: Theme.attention
    property real pointSize: Theme.captionPointSize
    implicitHeight: row.implicitHeight + 2 * padding
    readonly property real padding: 8
    radius: 6
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.05)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: block.padding
        spacing: 8
        Text {
            Layout.alignment: Qt.AlignTop
            text: "$"
            textFormat: Text.PlainText
            font.family: "monospace"
            font.pointSize: block.pointSize
            color: Qt.rgba(block.tint.r, block.tint.g, block.tint.b, 0.7)
        }
        BarText {
            Layout.fillWidth: true
            text: block.command
            font.family: "monospace"
            font.pointSize: block.pointSize
        }
    }
}
