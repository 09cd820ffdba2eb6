import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A chat that needs the user: status dot, title, meta line; the whole row opens the chat.
ItemDelegate {
    id: row
    required property string chatID
    required property string title
    required property string statusLabel
    required property string dotRole
    required property string ago
    required property string branch
    required property string diffText
    signal openRequested(string chatID)

    objectName: "attentionRow"
    leftPadding: 14
    rightPadding: 14
    topPadding: 10
    bottomPadding: 10
    Accessible.name: title
    onClicked: openRequested(chatID)
    background: Rectangle {
        color: row.hovered ? Theme.selection : "transparent"
        radius: 12
    }

    contentItem: RowLayout {
        spacing: 10
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: Theme[row.dotRole]
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                color: Theme.primaryText
                elide: Text.ElideRight
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                MetaText { text: row.statusLabel }
                MetaText { text: "\u00B7" }
                MetaText { text: row.ago }
                MetaText { text: "\u00B7"; visible: row.branch.length > 0 }
                WorkspaceGlyph {
                    name: "arrow.triangle.branch"
                    visible: row.branch.length > 0
                    color: Theme.secondaryText
                    size: Theme.captionPointSize - 1
                }
                MetaText {
                    objectName: "branchText"
                    visible: row.branch.length > 0
                    text: row.branch
                    elide: Text.ElideMiddle
                    Layout.maximumWidth: 220
                }
                MetaText { text: "\u00B7"; visible: row.diffText.length > 0 }
                MetaText {
                    objectName: "diffText"
                    visible: row.diffText.length > 0
                    text: row.diffText
                    font.family: "DejaVu Sans Mono"
                }
                Item { Layout.fillWidth: true }
            }
        }
        WorkspaceGlyph {
            name: "chevron.right"
            color: Theme.secondaryText
            opacity: 0.7
        }
    }
}
