import QtQuick
import Kelvane

// A git command line as a card: the commit (or amend) with its message, the git steps when
// there are two or more, the output (three lines at most) and the raw command.
TintedCard {
    id: card
    objectName: "gitBlockCard"
    required property var row
    property TranscriptRowPresenter presenter
    borderOpacity: 0.16
    implicitHeight: column.implicitHeight + 20

    Column {
        id: column
        x: 12
        y: 10
        width: card.width - 24
        spacing: 10

        Column {
            visible: card.row.hasCommit
            width: column.width
            spacing: 6
            Row {
                spacing: 9
                TranscriptGlyph {
                    width: 16
                    name: card.row.commitIcon
                    color: card.tint
                    size: Theme.captionPointSize + 1
                }
                Column {
                    spacing: 2
                    width: column.width - 25
                    Text {
                        id: commitTitle
                        text: card.row.commitTitle
                        textFormat: Text.PlainText
                        font.pointSize: Theme.captionPointSize
                        font.weight: Font.DemiBold
                        color: Theme.secondaryText
                    }
                    TextEdit {
                        visible: card.row.subject !== ""
                        width: parent.width
                        text: card.row.subject
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pointSize: Theme.captionPointSize + 1
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                }
            }
            MarkdownView {
                visible: card.row.body !== ""
                x: 25
                width: column.width - 25
                markdown: card.row.body
                bodySize: Theme.captionPointSize
                presenter: card.presenter
            }
        }

        Column {
            visible: card.row.steps.length >= 2
            width: column.width
            spacing: 4
            Rectangle {
                width: parent.width
                height: 1
                color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.14)
            }
            Repeater {
                model: card.row.steps
                delegate: Row {
                    required property var modelData
                    spacing: 9
                    TranscriptGlyph {
                        width: 16
                        name: modelData.symbol
                        color: card.tint
                        size: Theme.captionPointSize - 1
                        anchors.baseline: stepText.baseline
                    }
                    Text {
                        id: stepText
                        width: column.width - 25
                        text: modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.pointSize: Theme.captionPointSize
                        color: Theme.secondaryText
                    }
                }
            }
        }

        Row {
            visible: card.row.output !== ""
            spacing: 9
            TranscriptGlyph {
                width: 16
                name: "arrow.turn.down.right"
                color: Theme.tertiaryText
                size: Theme.captionPointSize - 1
            }
            Text {
                width: column.width - 25
                text: card.row.output
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.family: "monospace"
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
        }

        CommandDisclosure {
            visible: card.row.rawCommand !== ""
            width: column.width
            command: card.row.rawCommand
            accent: card.tint
            open: card.row.commandShown
            onToggled: if (card.presenter) card.presenter.toggle(card.row.itemId, "command")
        }
    }
}
