import QtQuick
import Kelvane

// The user's message bubble (placeholder: replaced by its owner). `row` holds text,
// attachmentPaths, worktreeRoot, seq and canRevert; `presenter` takes requestRevert(seq).
Item {
    id: bubble
    objectName: "userBubble"
    required property var row
    property TranscriptRowPresenter presenter
    implicitHeight: label.implicitHeight + 16
    Text {
        id: label
        anchors.right: parent.right
        width: Math.min(implicitWidth, bubble.width * 0.8)
        text: bubble.row.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primaryText
    }
}
