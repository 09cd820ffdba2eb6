import QtQuick
import Qt.labs.qmlmodels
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
    // The blocks drawn: those of `markdown` unless given. A transcript row keeps its reply's
    // blocks itself, so that the reply's text reaches them without passing through script.
    property MarkdownBlockModel blocks: ownBlocks
    property string hoveredLink: ""
    signal linkActivated(string link)
    spacing: 8

    function open(link) {
        if (view.presenter)
            view.presenter.openLink(link)
        else
            view.linkActivated(link)
    }

    MarkdownBlockModel {
        id: ownBlocks
        documentLinks: view.documentLinks
        bodySize: view.bodySize
        bulletColor: Theme.secondaryText
        markdown: view.markdown
    }

    Connections {
        target: view.blocks
        // The line under the pointer may go with the old text without saying it was left.
        // Written only when set: a string property's every write makes a script string.
        function onMarkdownChanged() {
            if (view.hoveredLink !== "")
                view.hoveredLink = ""
        }
    }

    Repeater {
        model: view.blocks
        // A delegate for each kind of block, which binds its own roles: a streaming paragraph's
        // rich text then reaches its text item without passing through script. A block that
        // changes its kind comes anew, in a delegate of its kind.
        delegate: DelegateChooser {
            role: "blockKind"

            DelegateChoice {
                roleValue: "code"
                Rectangle {
                    id: codeBlock
                    required property string code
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
                            text: codeBlock.code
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

            DelegateChoice {
                roleValue: "table"
                Rectangle {
                    id: tableBlock
                    required property var cells
                    required property int columnCount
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
                        columns: Math.max(1, tableBlock.columnCount)
                        columnSpacing: 14
                        rowSpacing: 6
                        Repeater {
                            model: tableBlock.cells
                            delegate: Text {
                                objectName: "markdownCell"
                                required property var modelData
                                required property int index
                                text: modelData
                                textFormat: Text.RichText
                                color: Theme.primaryText
                                font.pointSize: view.bodySize
                                font.weight: index < tableBlock.columnCount ? Font.DemiBold : Font.Normal
                                onLinkActivated: link => view.open(link)
                                onHoveredLinkChanged: view.hoveredLink = hoveredLink
                            }
                        }
                    }
                    Rectangle {
                        visible: tableBlock.cells.length > tableBlock.columnCount
                        x: 10
                        width: grid.width
                        height: 1
                        y: 10 + (grid.children.length > 0 ? grid.children[0].height : 0) + 2
                        color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.3)
                    }
                }
            }

            DelegateChoice {
                TextEdit {
                    required text
                    objectName: "markdownText"
                    width: view.width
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
        }
    }
}
