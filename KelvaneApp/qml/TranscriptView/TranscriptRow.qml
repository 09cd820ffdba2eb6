import QtQuick
import Kelvane

// One row of the transcript: loads the view of the row's kind. The presenter (a role of the
// list's, so that no binding looks for it) decides the kind and every fact drawn; a row that stays of one kind keeps its view and is
// updated in place (a streaming reply's blocks, a result arriving). The text a row streams
// comes apart from its other facts: a delta changes that text alone. The views read the row's
// facts, which keep their object while the row changes (see TranscriptRowItem).
TranscriptRowItem {
    id: root
    required itemId
    required kind
    required row
    required text
    required property TranscriptRowPresenter presenter
    // Nothing is drawn outside a row; clipped, a row is passed over by the hover that the window
    // delivers again at every frame unless the pointer is in it.
    clip: true
    // A node of its own for screen readers: the row's words, and its kind as the description.
    Accessible.role: Accessible.StaticText
    Accessible.name: root.accessibleText
    Accessible.description: root.accessibleKind
    implicitHeight: loader.item ? loader.item.implicitHeight + 2 * pad : 0

    Loader {
        id: loader
        y: root.pad
        width: root.width
        sourceComponent: {
            switch (root.rowKind) {
            case "markdown": return markdown
            case "thinking": return thinking
            case "eventLine": return eventLine
            case "userBubble": return userBubble
            case "toolResult": return toolResult
            case "authError": return authError
            case "toolCall": return toolCall
            case "toolGroup": return toolGroup
            case "orchestration": return orchestration
            case "subagent": return subagent
            case "answerCard": return answerCard
            case "gitBlock": return gitBlock
            case "hostExecTool": return hostExecTool
            default: return nothing
            }
        }
    }

    Component { id: nothing; Item { implicitHeight: 0 } }
    Component {
        id: markdown
        MarkdownView { blocks: root.replyBlocks; presenter: root.presenter }
    }
    Component { id: thinking; ThinkingRow { text: root.text } }
    Component { id: eventLine; EventLine { row: root.facts; presenter: root.presenter } }
    Component { id: toolResult; ToolResultLine { row: root.facts } }
    Component { id: authError; AuthErrorRow { row: root.facts; presenter: root.presenter } }
    Component { id: toolCall; ToolCallCard { row: root.facts; presenter: root.presenter } }
    Component { id: toolGroup; ToolGroupCard { row: root.facts; presenter: root.presenter } }
    Component { id: orchestration; OrchestrationCard { row: root.facts; presenter: root.presenter } }
    Component { id: subagent; SubagentCard { row: root.facts; presenter: root.presenter } }
    Component { id: gitBlock; GitBlockCard { row: root.facts; presenter: root.presenter } }
    Component { id: userBubble; UserBubble { row: root.facts; presenter: root.presenter } }
    Component { id: answerCard; AnswerCard { row: root.facts; presenter: root.presenter } }
    Component { id: hostExecTool; HostExecToolCard { row: root.facts; presenter: root.presenter } }
}
