import QtQuick
import QtQuick.Controls
import Kelvane

// A subagent's own transcript inside its card, drawn with the ordinary rows (which know they
// stand inside a subagent), or its final report when it has no transcript.
Column {
    id: activity
    property SubagentStream stream
    property string report
    spacing: 2
    topPadding: stream ? 6 : 10
    bottomPadding: stream ? 6 : 10

    Repeater {
        model: activity.stream
        // Loaded by URL: the rows may hold subagent cards themselves.
        delegate: Loader {
            id: child
            required property string itemId
            required property string kind
            required property var row
            required property string text
            x: 12
            width: activity.width - 24
            Component.onCompleted: setSource(Qt.resolvedUrl("TranscriptRow.qml"), {
                itemId: child.itemId,
                kind: child.kind,
                row: child.row,
                text: child.text,
                presenter: activity.stream.presenter
            })
            onRowChanged: if (item) item.row = child.row
            onTextChanged: if (item) item.text = child.text
            onKindChanged: if (item) item.kind = child.kind
        }
    }
    TextEdit {
        objectName: "subagentReport"
        visible: !activity.stream && activity.report !== ""
        x: 12
        width: activity.width - 24
        text: activity.report
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        color: Theme.primaryText
        selectionColor: Theme.selection
        selectedTextColor: Theme.selectedText
        font.pointSize: Theme.captionPointSize + 1
    }
}
