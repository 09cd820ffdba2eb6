import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// One tool call: icon, title (summary line, placeholder, search sentence or name and detail),
// spinner and chevron; its lock lines; its output when expanded. A tap on the header toggles
// the output through the presenter, which keeps the state by item id.
Column {
    id: body
    objectName: "toolCallBody"
    required property var row
    property TranscriptRowPresenter presenter
    property string itemId: row.itemId
    spacing: 0

    Item {
        id: header
        objectName: "toolCallHeader"
        width: body.width
        implicitHeight: headerRow.implicitHeight + 12
        function toggle() {
            if (body.row.hasOutput && body.presenter)
                body.presenter.toggle(body.itemId, body.row.part)
        }
        // Only a call with output opens, so only that one takes the keyboard.
        activeFocusOnTab: body.row.hasOutput
        Accessible.role: Accessible.Button
        Accessible.name: body.row.expanded ? "Hide output" : "Show output"
        Keys.onSpacePressed: toggle()
        Keys.onReturnPressed: toggle()
        Keys.onEnterPressed: toggle()
        FocusRing { inset: 1 }
        Row {
            id: headerRow
            x: 10
            y: 6
            width: header.width - 20
            spacing: 8
            TranscriptGlyph {
                width: 15
                name: body.row.icon
                color: Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
            Item {
                id: title
                width: headerRow.width - 23 - trailing.width
                implicitHeight: Math.max(summaryShown ? summary.implicitHeight : 0,
                                         nameRow.visible ? nameRow.implicitHeight : 0)
                anchors.verticalCenter: parent.verticalCenter
                // Rich text is not elided: where it does not fit, its plain words are, and the
                // whole line shows on hover.
                readonly property bool summaryShown: body.row.titleKind === "summary" || body.row.titleKind === "search"
                readonly property bool summaryCut: summaryShown && summaryWidth.implicitWidth > title.width
                // The summary's whole width, measured apart: the shown summary's width follows the
                // title's, which a change of the trailing marks moves while the summary is read.
                Text {
                    id: summaryWidth
                    visible: false
                    text: summary.text
                    textFormat: Text.RichText
                    maximumLineCount: 1
                    font: summary.font
                }
                Text {
                    id: summary
                    objectName: "toolCallSummary"
                    visible: title.summaryShown && !title.summaryCut
                    width: parent.width
                    text: body.row.titleHtml
                    textFormat: Text.RichText
                    maximumLineCount: 1
                    color: Theme.primaryText
                    font.pointSize: Theme.captionPointSize + 1
                }
                Text {
                    id: summaryCutText
                    objectName: "toolCallSummaryCut"
                    visible: title.summaryCut
                    width: parent.width
                    anchors.verticalCenter: parent.verticalCenter
                    text: body.row.titleText || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.primaryText
                    font.pointSize: Theme.captionPointSize + 1
                    HoverHandler { id: cutHover }
                    ToolTip.visible: cutHover.hovered
                    ToolTip.delay: 600
                    ToolTip.text: summaryCutText.text
                }
                Row {
                    id: nameRow
                    visible: body.row.titleKind === "name"
                    width: parent.width
                    spacing: 6
                    Text {
                        id: toolName
                        text: body.row.name
                        textFormat: Text.PlainText
                        color: Theme.primaryText
                        font.pointSize: Theme.captionPointSize + 1
                        font.weight: Font.Medium
                    }
                    Text {
                        visible: body.row.detail !== ""
                        width: nameRow.width - toolName.width - 6
                        text: body.row.detail
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font.family: "monospace"
                        font.pointSize: Theme.captionPointSize
                        color: Theme.secondaryText
                        anchors.baseline: toolName.baseline
                    }
                }
            }
            Row {
                id: trailing
                spacing: 6
                anchors.verticalCenter: parent.verticalCenter
                ApprovalBadge {
                    row: body.row
                    anchors.verticalCenter: parent.verticalCenter
                }
                BusyIndicator {
                    visible: !body.row.finished
                    running: visible
                    width: 14
                    height: 14
                }
                TranscriptGlyph {
                    visible: body.row.hasOutput
                    name: "chevron.right"
                    color: Theme.tertiaryText
                    rotation: body.row.expanded ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                }
            }
        }
        TapHandler {
            enabled: body.row.hasOutput
            onTapped: header.toggle()
        }
    }

    Column {
        visible: body.row.lockLines.length > 0
        x: 10
        width: body.width - 20
        spacing: 2
        bottomPadding: 6
        Repeater {
            model: body.row.lockLines
            delegate: LockLineRow {
                required property var modelData
                width: parent.width
                lock: modelData
            }
        }
    }

    Rectangle {
        visible: body.row.expanded
        width: body.width
        height: 1
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
    }
    Loader {
        active: body.row.expanded
        visible: active
        x: 10
        width: body.width - 20
        sourceComponent: Item {
            implicitHeight: resultRow.y + resultRow.implicitHeight + 6
            Text {
                id: resolution
                objectName: "approvalResolution"
                visible: text !== ""
                y: 6
                x: 23
                width: parent.width - 23
                text: body.row.approvalResolution || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
            }
            Row {
                id: resultRow
                y: resolution.visible ? resolution.y + resolution.implicitHeight + 4 : 6
                width: parent.width
                spacing: 8
                TranscriptGlyph {
                    width: 15
                    name: body.row.isError ? "exclamationmark.triangle.fill" : "arrow.turn.down.right"
                    color: body.row.isError ? Theme.danger
                                            : Theme.tertiaryText
                    size: Theme.captionPointSize - 1
                }
                Loader {
                    width: resultRow.width - 23
                    sourceComponent: body.row.outputMarkdown ? markdownOutput : plainOutput
                }
            }
            Component {
                id: markdownOutput
                MarkdownView {
                    markdown: body.row.output
                    bodySize: Theme.captionPointSize
                    presenter: body.presenter
                }
            }
            Component {
                id: plainOutput
                TextEdit {
                    text: body.row.output
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.family: "monospace"
                    font.pointSize: Theme.captionPointSize
                    color: body.row.isError ? Theme.danger : Theme.secondaryText
                }
            }
        }
    }
}
