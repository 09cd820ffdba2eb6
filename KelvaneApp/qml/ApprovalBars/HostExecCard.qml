import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../TranscriptView"

// A command that would run on the host outside the sandbox: the header with the tool's name,
// the breakdown with its purpose, and the exact command, scrolling beyond maxHeight.
Rectangle {
    id: card
    objectName: "hostExecCard"
    property var facts: ({})
    property color tint: Theme.attention
    property real maxHeight: 220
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
        spacing: 10

        RowLayout {
            spacing: 9
            BarGlyph {
                Layout.preferredWidth: 16
                Layout.alignment: Qt.AlignTop
                name: "desktopcomputer"
                color: card.tint
            }
            ColumnLayout {
                spacing: 4
                Text {
                    text: "Run on host machine"
                    font.bold: true
                    color: Theme.primaryText
                }
                RowLayout {
                    spacing: 6
                    Rectangle {
                        implicitWidth: chip.implicitWidth + 12
                        implicitHeight: chip.implicitHeight + 4
                        radius: height / 2
                        color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.12)
                        BarText {
                            id: chip
                            anchors.centerIn: parent
                            wrapMode: TextEdit.NoWrap
                            text: card.facts.toolName || ""
                            font.family: "monospace"
                            font.pointSize: Theme.captionPointSize * 0.9
                            color: card.tint
                        }
                    }
                    Text {
                        text: "outside the sandbox"
                        font.pointSize: Theme.captionPointSize
                        color: Theme.secondaryText
                    }
                }
            }
        }
        HostCommandBreakdown {
            Layout.fillWidth: true
            visible: card.facts.hasBreakdown === true
            facts: card.facts.breakdown || ({})
            accent: card.tint
        }
        Text {
            visible: card.facts.hasBreakdown === true
            text: "Exact command"
            font.pointSize: Theme.captionPointSize * 0.9
            font.bold: true
            color: Theme.secondaryText
        }
        Rectangle {
            objectName: "exactCommand"
            Layout.fillWidth: true
            implicitHeight: Math.min(card.maxHeight, commandRow.implicitHeight + 20)
            radius: 6
            color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.05)
            border.width: 1
            border.color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.12)
            clip: true
            Flickable {
                id: flick
                anchors.fill: parent
                contentWidth: width
                contentHeight: commandRow.implicitHeight + 20
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    policy: flick.contentHeight > flick.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                RowLayout {
                    id: commandRow
                    x: 10
                    y: 10
                    width: flick.width - 20
                    spacing: 8
                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: "$"
                        font.family: "monospace"
                        color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.7)
                    }
                    BarText {
                        Layout.fillWidth: true
                        text: card.facts.command || ""
                        font.family: "monospace"
                    }
                }
            }
        }
    }
}
