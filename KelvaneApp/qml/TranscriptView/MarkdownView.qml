import QtQuick
import Kelvane

// A Markdown text as stacked blocks: runs of lines (headings, bullets, spacers), code blocks
// and tables. The blocks come from a model that keeps unchanged blocks' delegates while a
// reply streams in. A run of lines is one escaped rich text in one text item, so a selection
// crosses its lines; links open through the presenter, which accepts only http, https and mailto.
// A worktree document (documentLinks) also links its files; its links are handed out through
// linkActivated, and the one under the pointer is hoveredLink.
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
        bodySize: view.bodySize
        bulletColor: Theme.secondaryText
        markdown: view.markdown
    }

    Repeater {
        model: blocks
        delegate: Loader {
            id: block
            required property string blockKind
            required property string html
            required property string code
            required property var cells
            required property int columnCount
            // No width of its own: a loader with one asks its item for its implicit width, and a
            // text item asked that lays its text out twice at every change (unwrapped, then at
            // its width), a streaming reply at every delta. The items take the view's width.
            sourceComponent: blockKind === "code" ? codeBlock : blockKind === "table" ? tableBlock : textBlock

            Component {
                id: textBlock
                TextEdit {
                    objectName: "markdownText"
                    width: view.width
                    text: block.html
                    textFormat: TextEdit.RichText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: Theme.primaryText
                    selectionColor: Theme.selection
                    selectedTextColor: Theme.selectedText
                    font.pointSize: view.bodySize
                    onLinkActivated: link => view.open(link)
                    onHoveredLinkChanged: view.hoveredLink = hoveredLink
                }
            }

            Component {
                id: codeBlock
                Rectangle {
                    width: view.width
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
                    width: Math.min(view.width, grid.implicitWidth + 20)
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
