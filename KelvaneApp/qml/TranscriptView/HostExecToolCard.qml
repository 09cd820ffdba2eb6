import QtQuick
import Kelvane

// A host command and its output (placeholder: replaced by its owner). `row` holds command,
// output, finished, isError and expanded; presenter.toggle(row.itemId) flips expanded.
Item {
    id: card
    objectName: "hostExecToolCard"
    required property var row
    property TranscriptRowPresenter presenter
    implicitHeight: label.implicitHeight
    Text {
        id: label
        width: card.width
        text: card.row.command
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        font.family: "monospace"
        color: Theme.primaryText
    }
}
