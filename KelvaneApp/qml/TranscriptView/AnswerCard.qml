import QtQuick
import Kelvane

// An answered question (placeholder: replaced by its owner). `row.questions` lists
// {question, header, answers}.
Item {
    id: card
    objectName: "answerCard"
    required property var row
    property TranscriptRowPresenter presenter
    implicitHeight: label.implicitHeight
    Text {
        id: label
        width: card.width
        text: card.row.questions.map(q => q.question + " — " + q.answers.join(", ")).join("\n")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primaryText
    }
}
