import QtQuick
import Kelvane

// A lone tool call in its own card.
TintedCard {
    id: card
    objectName: "toolCallCard"
    required property var row
    property TranscriptRowPresenter presenter
    implicitHeight: body.implicitHeight
    ToolCallBody {
        id: body
        width: card.width
        row: card.row
        presenter: card.presenter
    }
}
