import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A message waiting for the agent's turn to end, with a button that takes it back.
Rectangle {
    id: queued
    objectName: "queuedMessage"
    required property var message // {id, text, attachments}
    signal cancelRequested(string id)

    implicitHeight: column.implicitHeight + 12
    radius: 12
    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.08)

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: "This message will send automatically when the agent finishes its current turn."

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 6

        RowLayout {
            spacing: 6
            IconGlyph {
                name: "clock"
                color: Theme.secondaryText
                size: Theme.bodyPointSize
            }
            Text {
                Layout.fillWidth: true
                Layout.rightMargin: 8
                text: queued.message.text
                textFormat: Text.PlainText
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pointSize: Theme.bodyPointSize
            }
            ToolButton {
                objectName: "cancelQueued"
                implicitWidth: 20
                implicitHeight: 20
                padding: 0
                contentItem: IconGlyph { name: "xmark"; color: Theme.secondaryText }
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Cancel this queued message"
                onClicked: queued.cancelRequested(queued.message.id)
                FocusRing {}
            }
        }
        ComposerChipBar {
            Layout.fillWidth: true
            visible: queued.message.attachments.length > 0
            attachments: queued.message.attachments
            removable: false
        }
    }
}
