import QtQuick
import QtQuick.Layouts
import Kelvane

// This chat's host command and the similar ones other chats are running, with why.
Rectangle {
    id: card
    objectName: "hostCommandConflictCard"
    property var info: ({})
    property color tint: Theme.attention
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
        anchors.margins: 12
        anchors.topMargin: 10
        spacing: 10

        RowLayout {
            spacing: 9
            BarGlyph {
                Layout.preferredWidth: 16
                Layout.alignment: Qt.AlignTop
                name: "exclamationmark.arrow.triangle.2.circlepath"
                color: card.tint
            }
            ColumnLayout {
                spacing: 2
                Text {
                    text: "Possible host-command conflict"
                    font.bold: true
                    color: Theme.primaryText
                }
                Text {
                    text: "another session is running a similar command"
                    font.pointSize: Theme.captionPointSize
                    color: Theme.secondaryText
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                text: "This session wants to run"
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
            CommandBlock {
                Layout.fillWidth: true
                objectName: "conflictOwnCommand"
                command: card.info.command || ""
                tint: card.tint
            }
        }
        Repeater {
            model: card.info.others || []
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: 2
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    BarGlyph {
                        Layout.preferredWidth: 14
                        name: "person.fill.questionmark"
                        color: card.tint
                        size: Theme.captionPointSize
                    }
                    BarText {
                        text: modelData.session
                        font.bold: true
                        wrapMode: TextEdit.NoWrap
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "is already running"
                        font.pointSize: Theme.captionPointSize
                        color: Theme.secondaryText
                    }
                }
                CommandBlock {
                    Layout.fillWidth: true
                    visible: modelData.command !== ""
                    command: modelData.command
                    tint: card.tint
                }
                BarText {
                    Layout.fillWidth: true
                    visible: modelData.reason !== ""
                    text: modelData.reason
                    font.pointSize: Theme.captionPointSize
                    color: Theme.secondaryText
                }
            }
        }
        Text {
            Layout.fillWidth: true
            text: "Running both on the host at once can collide \u2014 e.g. two builds contending for the toolchain, or sharing one trunk's build directory. Run anyway if this isn't a real conflict."
            wrapMode: Text.Wrap
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
        }
    }
}
