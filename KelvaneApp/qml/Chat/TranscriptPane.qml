import QtQuick
import QtQuick.Controls
import Qt.labs.qmlmodels
import Kelvane
import "../TranscriptView"

// The open chat's transcript: a lazy list of rows in the chat column, the working line and a
// bottom spacer at its end, the summary card beside the column or in a band above the list
// (the rows start below it and scroll out of sight under it), and the jump button. A chat opens hidden
// and is shown once its rows have settled at the end.
Item {
    id: pane
    objectName: "transcriptPane"
    required property ChatScreenModel screen
    readonly property ScrollFollowController follow: screen.follow
    readonly property real columnWidth: Math.max(0, Math.min(900, width - 56))
    readonly property real columnX: (width - columnWidth) / 2
    // The rows end above the band the jump button floats in: scrolled a little up from the
    // end, the last bubble would lie under the button, all the more in a narrow column.
    readonly property real jumpBand: 12 + 30
    clip: true

    // A row centres itself in the list's content, as wide as the pane.
    component ColumnRow: TranscriptRow {
        width: pane.columnWidth
    }

    // The first row of each kind made off-screen while the chat is idle, before a turn needs one.
    TranscriptWarmup {
        objectName: "transcriptWarmup"
        screen: pane.screen
        row: Component { ColumnRow {} }
    }

    onWidthChanged: screen.paneWidth = width
    onHeightChanged: screen.paneHeight = height
    Component.onCompleted: {
        screen.paneWidth = width
        screen.paneHeight = height
    }

    Item {
        id: content
        anchors.fill: parent
        opacity: pane.follow.revealed ? 1 : 0

        ListView {
            id: list
            objectName: "transcriptList"
            anchors.fill: parent
            anchors.bottomMargin: pane.jumpBand
            // Above the column the card has a band of its own at the top of the pane: the rows
            // start below it, and rows scrolled up pass under the band's opaque strip, so the
            // card never lies over a row. The band is a margin of the list's content and a strip
            // over it, not a change of the list's size: every change of that empties the pool of
            // rows kept for reuse.
            readonly property real band: card.visible && pane.screen.cardPlacement === "above" && !pane.screen.summaryCardAtBottom
                                         ? card.y + card.height + 6 : 0
            visible: !pane.screen.transcriptEmpty
            model: pane.screen.transcript
            spacing: 6
            topMargin: 14 + band
            boundsBehavior: Flickable.StopAtBounds
            reuseItems: true

            // One delegate per view, so that a row scrolled out of sight is reused for a row of
            // the same view and keeps what it made.
            delegate: DelegateChooser {
                role: "view"
                DelegateChoice { roleValue: "markdown"; ColumnRow {} }
                DelegateChoice { roleValue: "thinking"; ColumnRow {} }
                DelegateChoice { roleValue: "eventLine"; ColumnRow {} }
                DelegateChoice { roleValue: "userBubble"; ColumnRow {} }
                DelegateChoice { roleValue: "toolResult"; ColumnRow {} }
                DelegateChoice { roleValue: "authError"; ColumnRow {} }
                DelegateChoice { roleValue: "toolCall"; ColumnRow {} }
                DelegateChoice { roleValue: "toolGroup"; ColumnRow {} }
                DelegateChoice { roleValue: "orchestration"; ColumnRow {} }
                DelegateChoice { roleValue: "subagent"; ColumnRow {} }
                DelegateChoice { roleValue: "answerCard"; ColumnRow {} }
                DelegateChoice { roleValue: "gitBlock"; ColumnRow {} }
                DelegateChoice { roleValue: "hostExecTool"; ColumnRow {} }
                DelegateChoice { ColumnRow {} }
            }

            footer: Column {
                objectName: "transcriptBottom"
                width: list.width
                topPadding: 6
                ProgressLine {
                    objectName: "workingIndicator"
                    x: pane.columnX
                    screen: pane.screen
                    visible: pane.screen.isBusy
                    opacity: visible ? 1 : 0
                    Behavior on opacity { enabled: pane.follow.revealed; NumberAnimation { duration: 150 } }
                }
                // A little room under the last row; the jump button's band lies below the list.
                Item {
                    width: 1
                    height: 6
                }
            }

            ScrollBar.vertical: ScrollBar { topPadding: padding + list.band }

            // Empty texts would have every move of the list walk the delegates' trees.
            ViewportObserverPruner { root: list.contentItem }

            // A jump in flight: the list's moves then are not the user scrolling.
            property alias jumping: follower.jumping

            // Reports the list's geometry to the follow controller and carries out its jumps.
            TranscriptListFollower {
                id: follower
                list: list
                follow: pane.follow
                glide: jump
                wheelLine: rowLine.lineSpacing
            }

            FontMetrics {
                id: rowLine
                font.pointSize: Theme.bodyPointSize
            }

            // The way to the end, its duration set by the follower.
            NumberAnimation {
                id: jump
                objectName: "endGlide"
                target: list
                property: "contentY"
                easing.type: Easing.InOutQuad
            }
        }

        // Rows made below the list's bottom edge are not drawn in the jump button's band.
        Rectangle {
            objectName: "jumpBand"
            visible: list.visible
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: pane.jumpBand
            color: Theme.background
        }

        // The band's strip: what is scrolled into it is out of sight, as past the pane's top.
        Rectangle {
            objectName: "summaryBand"
            visible: list.visible && list.band > 0
            width: pane.width
            height: list.band
            color: Theme.background
        }

        SummaryCardSlot {
            id: card
            objectName: "summaryCard"
            screen: pane.screen
            visible: pane.screen.cardPlacement !== "none" && !pane.screen.summaryCardHidden
            // In a short pane the chip waits in the jump button's band under the list.
            y: pane.screen.summaryCardAtBottom ? pane.height - height - (pane.jumpBand - height) / 2 : 14
            // Beside: right of the widest column; above: at the column's right end.
            x: pane.screen.cardPlacement === "beside" ? (pane.width + 900) / 2 + 12
                                                       : pane.columnX + pane.columnWidth - width
            width: Math.min(implicitWidth, pane.columnWidth)
            // Above the column at most half the pane, and, unless the user opened it, no more
            // than leaves the last rows in sight under the band (the model counts the band's,
            // the list's and the jump button's margins above); beside it, the pane's height.
            maxHeight: pane.screen.summaryCardMaxHeight
        }
    }

    Label {
        objectName: "emptyTranscript"
        visible: pane.screen.transcriptEmpty && pane.screen.openSessionID !== ""
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: pane.screen.emptyTranscriptText
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pointSize: Theme.bodyPointSize
    }

    TailIndicators {
        objectName: "tailIndicators"
        follow: pane.follow
        animate: pane.follow.revealed
        onJumped: pane.screen.jumpToLatest()
        visible: !pane.screen.transcriptEmpty && opacity > 0
        anchors.horizontalCenter: parent.horizontalCenter
        // Beside the card where it waits in the same band.
        anchors.horizontalCenterOffset: card.visible && pane.screen.summaryCardAtBottom ? -(card.width + 12) / 2 : 0
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
    }
}
