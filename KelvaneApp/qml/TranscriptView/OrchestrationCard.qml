import QtQuick
import Kelvane

// Several subagents launched together: their count, how many are done, one line each.
Card {
    id: card
    objectName: "orchestrationCard"
    required property var row
    property TranscriptRowPresenter presenter
    tint: Theme.orchestra
    fillOpacity: 0.08
    borderOpacity: 0.22
    implicitHeight: column.implicitHeight + 20
    Column {
        id: column
        x: 12
        y: 10
        width: card.width - 24
        spacing: 6
        Text {
            text: card.row.count + " agents · " + card.row.done + " done"
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize + 1
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Repeater {
            model: card.row.agents
            delegate: Text {
                required property var modelData
                width: column.width
                text: "\u2022 " + modelData.description + " (" + modelData.state + ")"
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
        }
    }
}
