import QtQuick
import Kelvane

// A Markdown text as stacked blocks: runs of lines (headings, bullets, spacers), code blocks
// and tables. The blocks come from a model that keeps unchanged blocks' delegates while a
// reply streams in. Every run is escaped rich text; links open through the presenter, which
// accepts only http, https and mailto. A worktree document (documentLinks) also links its
// files; its links are handed out through linkActivated, and the one under the pointer is
// hoveredLink.
Column {
    id: view
    objectName: "markdownView"
    property string markdown
    property real bodySize: Theme.bodyPointSize
    property TranscriptRowPresenter presenter
    property bool documentLinks: false
    property string hoveredLink: ""
    signal linkActivated(string link)
    spacing: 8
    // The line under the pointer may go with the old text without saying it was left.
    onMarkdownChanged: hoveredLink = ""

    function open(link) {
        if (view.presenter)
            view.presenter.openLink(link)
        else
            view.linkActivated(link)
    }

    MarkdownBlockModel {
        id: blocks
        documentLinks: view.documentLinks
        markdown: view.markdown
    }

    Repeater {
        model: blocks
        delegate: Loader {
            id: block
            required property string blockKind
            required property var lines
            required property string code
            required property var cells
            required property int columnCount
            width: view.width
            sourceComponent: blockKind === "code" ? codeBlock : blockKind === "table" ? tableBlock : textBlock

            Component {
                id: textBlock
                Column {
                    width: block.width
                    spacing: 5
                    VariantListModel {
                        id: blockLines
                        values: block.lines
                    }
                    Repeater {
                        model: blockLines
                        delegate: Item {
                            id: line
                            objectName: "markdownLine"
                            required property var modelData
                            readonly property string lineKind: modelData.kind
                            width: block.width
                            implicitHeight: lineKind === "spacer" ? 3 : lineRow.implicitHeight
                            height: implicitHeight
                            Row {
                                id: lineRow
                                visible: line.lineKind !== "spacer"
                                width: parent.width
                                spacing: 6
                                Text {
                                    id: bullet
                                    visible: line.lineKind === "bullet"
                                    text: "\u2022"
                                    textFormat: Text.PlainText
                                    color: Theme.secondaryText
                                    font.pointSize: view.bodySize
                                    anchors.baseline: lineText.baseline
                                }
                                TextEdit {
                                    id: lineText
                                    width: lineRow.width - (bullet.visible ? bullet.width + 6 : 0)
                                    text: line.modelData.html
                                    textFormat: TextEdit.RichText
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.Wrap
                                    color: Theme.primaryText
                                    font.pointSize: line.lineKind === "heading1" ? view.bodySize * 1.5
                                                  : line.lineKind === "heading2" ? view.bodySize * 1.28
                                                  : line.lineKind === "heading3" ? view.bodySize * 1.13 : view.bodySize
                                    font.bold: line.lineKind === "heading1" || line.lineKind === "heading2"
                                    font.weight: line.lineKind === "heading3" ? Font.DemiBold
                                               : font.bold ? Font.Bold : Font.Normal
                                    onLinkActivated: link => view.open(link)
                                    onHoveredLinkChanged: view.hoveredLink = hoveredLink
                                }
                            }
                        }
                    }
                }
            }

            Component {
                id: codeBlock
                Rectangle {
                    width: block.width
                    implicitHeight: codeText.implicitHeight + 16
                    radius: 6
                    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.12)
                    Flickable {
                        anchors.fill: parent
                        anchors.margins: 8
                        contentWidth: codeText.implicitWidth
                        contentHeight: codeText.implicitHeight
                        flickableDirection: Flickable.HorizontalFlick
                        clip: true
                        interactive: contentWidth > width
                        TextEdit {
                            id: codeText
                            text: block.code
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            font.family: "monospace"
                            font.pointSize: view.bodySize * 0.9
                            color: Theme.primaryText
                        }
                    }
                }
            }

            Component {
                id: tableBlock
                Rectangle {
                    width: Math.min(block.width, grid.implicitWidth + 20)
                    implicitHeight: grid.implicitHeight + 20
                    radius: 8
                    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.08)
                    border.width: 1
                    border.color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.3)
                    Grid {
                        id: grid
                        x: 10
                        y: 10
                        columns: Math.max(1, block.columnCount)
                        columnSpacing: 14
                        rowSpacing: 6
                        Repeater {
                            model: block.cells
                            delegate: Text {
                                required property var modelData
                                required property int index
                                text: modelData
                                textFormat: Text.RichText
                                color: Theme.primaryText
                                font.pointSize: view.bodySize
                                font.weight: index < block.columnCount ? Font.DemiBold : Font.Normal
                                onLinkActivated: link => view.open(link)
                                onHoveredLinkChanged: view.hoveredLink = hoveredLink
                            }
                        }
                    }
                    Rectangle {
                        visible: block.cells.length > block.columnCount
                        x: 10
                        width: grid.width
                        height: 1
                        y: 10 + (grid.children.length > 0 ? grid.children[0].height : 0) + 2
                        color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.3)
                    }
                }
            }
        }
    }
}
