import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// One recent chat: status dot, title and age, then up to six digest lines of its summary
// (next steps marked) or a placeholder. Every part opens the chat.
ColumnLayout {
    id: entry
    required property string chatID
    required property string title
    required property string dotRole
    required property string ago
    required property var digest
    signal openRequested(string chatID)

    objectName: "recentEntry"
    spacing: 6

    ItemDelegate {
        objectName: "recentEntryHeader"
        Layout.fillWidth: true
        leftPadding: 14
        rightPadding: 14
        topPadding: 10
        bottomPadding: entry.digest.length > 0 ? 0 : 2
        Accessible.name: entry.title
        onClicked: entry.openRequested(entry.chatID)
        background: Item {}
        contentItem: RowLayout {
            spacing: 8
            Rectangle {
                width: 8
                height: 8
                radius: 4
                color: Theme[entry.dotRole]
            }
            Label {
                Layout.fillWidth: true
                text: entry.title
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            MetaText { text: entry.ago }
            WorkspaceGlyph {
                name: "chevron.right"
                color: Theme.secondaryText
                opacity: 0.7
            }
        }
    }

    Repeater {
        model: entry.digest
        delegate: ItemDelegate {
            id: line
            required property var modelData
            objectName: "digestLine"
            Layout.fillWidth: true
            leftPadding: 14
            rightPadding: 14
            topPadding: 0
            bottomPadding: 0
            onClicked: entry.openRequested(entry.chatID)
            background: Item {}
            contentItem: RowLayout {
                spacing: 7
                Item {
                    Layout.preferredWidth: 12
                    Layout.alignment: Qt.AlignTop
                    implicitHeight: lineText.font.pixelSize > 0 ? lineText.font.pixelSize : 12
                    WorkspaceGlyph {
                        objectName: "nextMarker"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: line.modelData.isNext
                        name: "arrow.turn.down.right"
                        color: Theme.attention
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: !line.modelData.isNext
                        text: "\u2022"
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                        font.pointSize: Theme.captionPointSize
                    }
                }
                Text {
                    id: lineText
                    objectName: "digestText"
                    Layout.fillWidth: true
                    // Escaped before it became rich text: agent text never turns into markup.
                    text: line.modelData.html
                    textFormat: Text.RichText
                    wrapMode: Text.Wrap
                    color: line.modelData.isNext ? Theme.secondaryText : Theme.primaryText
                    linkColor: Theme.accent
                    font.pointSize: Theme.captionPointSize
                }
            }
        }
    }

    ItemDelegate {
        objectName: "noSummary"
        visible: entry.digest.length === 0
        Layout.fillWidth: true
        leftPadding: 14
        rightPadding: 14
        topPadding: 0
        bottomPadding: 10
        onClicked: entry.openRequested(entry.chatID)
        background: Item {}
        contentItem: Text {
            text: "No summary yet \u2014 open to see the transcript."
            textFormat: Text.PlainText
            color: Theme.secondaryText
            opacity: 0.8
            font.pointSize: Theme.captionPointSize
        }
    }
    Item {
        visible: entry.digest.length > 0
        Layout.preferredHeight: 4
    }
}
