import QtQuick
import Kelvane

// The notable steps of a shell command (deletions emphasised) and the raw command behind a
// disclosure. `facts` holds steps ({symbol, label, destructive}) and rawCommand.
TintedCard {
    id: card
    objectName: "commandStepsCard"
    property var facts
    property bool commandShown: false
    signal commandToggled()
    borderOpacity: 0.16
    implicitHeight: column.implicitHeight + 20

    Column {
        id: column
        x: 12
        y: 10
        width: card.width - 24
        spacing: 8
        Repeater {
            model: card.facts ? card.facts.steps : []
            delegate: Row {
                required property var modelData
                width: column.width
                spacing: 9
                TranscriptGlyph {
                    width: 16
                    name: modelData.symbol
                    color: modelData.destructive ? Theme.attention : card.tint
                    size: Theme.captionPointSize + 1
                    anchors.baseline: stepLabel.baseline
                }
                TextEdit {
                    id: stepLabel
                    width: column.width - 25
                    text: modelData.label
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pointSize: Theme.captionPointSize + 1
                    font.weight: modelData.destructive ? Font.DemiBold : Font.Normal
                    color: modelData.destructive ? Theme.primaryText : Theme.secondaryText
                }
            }
        }
        CommandDisclosure {
            visible: card.facts && card.facts.rawCommand !== ""
            width: column.width
            command: card.facts ? card.facts.rawCommand : ""
            accent: card.tint
            open: card.commandShown
            onToggled: card.commandToggled()
        }
    }
}
