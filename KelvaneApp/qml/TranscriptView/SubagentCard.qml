import QtQuick
import QtQuick.Controls
import Kelvane

// A subagent call: its type, task and state.
Card {
    id: card
    objectName: "subagentCard"
    required property var row
    property TranscriptRowPresenter presenter
    tint: Theme.orchestra
    fillOpacity: 0.08
    borderOpacity: 0.22
    implicitHeight: line.implicitHeight + 20
    Row {
        id: line
        x: 12
        y: 10
        width: card.width - 24
        spacing: 8
        TranscriptGlyph { name: card.row.icon; color: Theme.orchestra; anchors.verticalCenter: parent.verticalCenter }
        Text {
            width: line.width - 60
            text: (card.row.subagentType !== "" ? card.row.subagentType + " · " : "") + card.row.description
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pointSize: Theme.captionPointSize + 1
            color: Theme.primaryText
        }
        BusyIndicator { visible: card.row.state === "running"; running: visible; width: 14; height: 14 }
        Text {
            visible: card.row.state !== "running"
            text: card.row.state === "failed" ? "Failed" : "Done"
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize
            color: card.row.state === "failed" ? Theme.danger : Theme.success
        }
    }
}
