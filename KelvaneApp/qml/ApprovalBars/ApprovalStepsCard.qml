import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The notable steps of a shell command (or a git commit with its message) in the bar's tint,
// with the raw command behind "Show command".
Rectangle {
    id: card
    objectName: "approvalStepsCard"
    property var facts: ({})
    property color tint: Theme.attention
    property bool commandShown: false
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.06)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.16)
    clip: true

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        spacing: 8

        RowLayout {
            visible: card.facts.hasCommit === true
            spacing: 9
            BarGlyph {
                Layout.preferredWidth: 16
                name: card.facts.commitIcon || ""
                color: card.tint
            }
            BarText {
                Layout.fillWidth: true
                text: card.facts.subject || card.facts.commitTitle || ""
                font.bold: true
            }
        }
        Repeater {
            model: card.facts.steps || []
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 9
                BarGlyph {
                    Layout.preferredWidth: 16
                    Layout.alignment: Qt.AlignTop
                    name: modelData.symbol
                    color: modelData.destructive ? Theme.attention : card.tint
                }
                BarText {
                    Layout.fillWidth: true
                    text: modelData.label
                    font.bold: modelData.destructive
                    color: modelData.destructive ? Theme.primaryText : Theme.secondaryText
                }
            }
        }
        Label {
            objectName: "showCommand"
            visible: (card.facts.rawCommand || "") !== ""
            leftPadding: disclosure.width + 3
            text: card.commandShown ? "Hide command" : "Show command"
            textFormat: Text.PlainText
            color: card.tint
            font.pointSize: Theme.captionPointSize
            IconGlyph {
                id: disclosure
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.right"
                rotation: card.commandShown ? 90 : 0
                size: Theme.captionPointSize - 1
                color: card.tint
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: card.commandShown = !card.commandShown
            }
        }
        CommandBlock {
            Layout.fillWidth: true
            visible: card.commandShown
            command: card.facts.rawCommand || ""
            tint: card.tint
        }
    }
}
