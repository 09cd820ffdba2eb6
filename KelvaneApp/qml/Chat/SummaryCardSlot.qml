import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../TranscriptView"

// The conversation summary card of the open chat: a chip with its title, expanded to the
// summary with a button that writes it anew. While the agent works it is a disabled chip.
Item {
    id: card
    required property ChatScreenModel screen
    // The pane gives the card no more than this: a long summary scrolls inside it, and the
    // transcript keeps the rest.
    property real maxHeight: Infinity
    implicitWidth: card.screen.summaryCardWidth
    implicitHeight: Math.min(column.implicitHeight + 20, maxHeight)
    Behavior on implicitWidth { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }

    function toggle() {
        card.screen.toggleSummaryCard()
    }

    activeFocusOnTab: card.screen.summaryCardClickable
    Keys.onReturnPressed: toggle()
    Keys.onEnterPressed: toggle()
    Keys.onSpacePressed: toggle()
    Accessible.role: Accessible.Button
    Accessible.name: card.screen.summaryCardTitle
    Accessible.description: card.screen.summaryCardAccessibleText
    FocusRing { radius: 12 }

    // An opaque surface with a soft shadow below it: rows scrolled under the card do not show
    // through.
    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: -2
        radius: 10
        color: Qt.rgba(0, 0, 0, 0.08)
    }
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: Theme.surface
        border.width: 1
        border.color: Theme.hairline
    }

    ColumnLayout {
        id: column
        x: 10
        y: 10
        width: card.width - 20
        spacing: 6

        RowLayout {
            id: header
            objectName: "summaryHeader"
            Layout.fillWidth: true
            spacing: 5
            TranscriptGlyph {
                objectName: "summaryIcon"
                name: card.screen.summaryCardIcon
                size: Theme.bodyPointSize
                color: card.screen.summaryCardIconSuccess ? Theme.success : Theme.accent
            }
            Label {
                objectName: "summaryTitle"
                text: card.screen.summaryCardTitle
                textFormat: Text.PlainText
                font.weight: Font.Bold
                font.pointSize: Theme.bodyPointSize + 1
                color: card.screen.summaryCardClickable ? Theme.primaryText : Theme.secondaryText
            }
            BusyIndicator {
                objectName: "summarySpinner"
                visible: card.screen.summaryCardSpinner
                running: visible
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "summaryRefresh"
                visible: card.screen.summaryCardRefreshShown
                flat: true
                padding: 2
                hoverEnabled: true
                contentItem: TranscriptGlyph { name: "arrow.clockwise"; color: Theme.secondaryText }
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Regenerate summary"
                Accessible.name: "Regenerate summary"
                onClicked: card.screen.regenerateSummary()
                z: 2
            }
            TranscriptGlyph {
                visible: card.screen.summaryCardChevron !== ""
                name: card.screen.summaryCardChevron
                color: Theme.secondaryText
            }
        }

        // Escaped Markdown; its links open only as the presenter's link rule allows.
        Flickable {
            id: bodyScroll
            objectName: "summaryBodyScroll"
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            visible: card.screen.summaryCardBodyShown && card.screen.summaryCardBodyMarkdown !== ""
            // What the card's height leaves under the header, its paddings and gaps; a text
            // that scrolls is shown down to the last line that fits whole.
            implicitHeight: wholeLinesIn(Math.max(0, card.maxHeight - 20 - header.height - column.spacing - 6))
            function wholeLinesIn(room) {
                if (body.implicitHeight <= room)
                    return body.implicitHeight
                let edge = 0
                for (let i = 0; i < body.children.length; ++i) {
                    const block = body.children[i]
                    if (!block.visible || block.height <= 0)
                        continue
                    if (block.y + block.height <= room) {
                        edge = Math.max(edge, block.y + block.height)
                        continue
                    }
                    // A run of lines is cut at the top of the line that does not fit.
                    if (block.positionAt !== undefined && room > block.y) {
                        const line = block.positionToRectangle(block.positionAt(1, room - block.y - 1))
                        const bottom = line.y + line.height <= room - block.y ? line.y + line.height : line.y
                        edge = Math.max(edge, block.y + bottom)
                    }
                }
                return edge > 0 ? Math.floor(edge) : room
            }
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            ScrollBar.vertical: ScrollBar { policy: bodyScroll.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
            MarkdownView {
                id: body
                objectName: "summaryBody"
                width: bodyScroll.width
                markdown: card.screen.summaryCardBodyMarkdown
                presenter: card.screen.transcript ? card.screen.transcript.presenter : null
                spacing: 4
            }
        }
        Label {
            objectName: "summaryPlaceholder"
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            visible: card.screen.summaryCardBodyShown && card.screen.summaryCardBodyPlaceholder !== ""
            text: card.screen.summaryCardBodyPlaceholder
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: card.screen.summaryCardClickable
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: card.toggle()
        z: -1
    }
}
